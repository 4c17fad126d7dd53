#pragma once

// The entry point of the data-channel stack: a setting engine fixes how every peer
// connection built through the API behaves.

#include <cstdint>
#include <memory>

#include "libs/zelq_common/src/error.hpp"
#include "libs/zelq_common/src/runtime.hpp"
#include "libs/zelq_common/src/webrtc/peer_connection.hpp"

namespace zelq_common::webrtc::api {

class SettingEngine {
public:
    // Data channels are read and written through raw handles (DataChannel::detach).
    void detach_data_channels() { settings_.detach_data_channels = true; }
    // ICE gathers only from local addresses for which `filter` gives true.
    void set_ip_filter(peer_connection::IpFilter filter) { settings_.ip_filter = std::move(filter); }
    // How often one binding request is sent before its candidate pair counts as failed.
    void set_ice_max_binding_requests(std::uint16_t count) { settings_.ice_max_binding_requests = count; }
    // Loopback addresses are left out of gathering unless this is set.
    void set_include_loopback_candidate(bool include) { settings_.include_loopback_candidate = include; }

    const peer_connection::EngineSettings& settings() const { return settings_; }

private:
    peer_connection::EngineSettings settings_;
};

class Api {
public:
    explicit Api(SettingEngine engine) : settings_(engine.settings()) {}

    // The connection's handlers run on the executor of the task that awaits this.
    runtime::Task<Result<std::shared_ptr<peer_connection::PeerConnection>>> new_peer_connection(
        peer_connection::Configuration configuration) const {
        return peer_connection::PeerConnection::create(settings_, std::move(configuration));
    }

private:
    peer_connection::EngineSettings settings_;
};

}  // namespace zelq_common::webrtc::api
