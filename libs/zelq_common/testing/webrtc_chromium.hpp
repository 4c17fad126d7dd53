#pragma once

// Chromium's WebRTC as an independent peer: headless Chromium on a page of ours
// (webrtc_chromium_peer.html), with the relay script webrtc_chromium_peer.py between the page
// and the test. Chromium gathers no loopback candidates, nor any without a default route, so
// it runs in a private network of its own and our side gathers from our end of that link.

#include <memory>
#include <optional>
#include <string>

#include "libs/platform/testing/temp_dir.hpp"
#include "libs/zelq_common/src/error.hpp"
#include "libs/zelq_common/testing/peers.hpp"
#include "libs/zelq_common/testing/private_network.hpp"
#include "libs/zelq_common/testing/webrtc_interop.hpp"

namespace zelq_common::testing {

class ChromiumPeer {
public:
    // `role` is the page's: "offer" or "answer". Done once the page has loaded and reached the
    // relay. Fails with kind not-found where Chromium cannot run here (no private network,
    // no chromium on PATH, or it ended before loading the page), saying why.
    static Result<std::unique_ptr<ChromiumPeer>> start(const std::string& role);
    ~ChromiumPeer();
    ChromiumPeer(const ChromiumPeer&) = delete;
    ChromiumPeer& operator=(const ChromiumPeer&) = delete;

    // Speaks the lines of the aiortc peer.
    IndependentPeer& peer() { return *relay_; }
    const PrivateNetwork& network() const { return *network_; }

private:
    ChromiumPeer() = default;
    Result<void> wait_for_page();

    // Declared in the order they are needed, so the browser goes first.
    std::unique_ptr<PrivateNetwork> network_;
    std::unique_ptr<IndependentPeer> relay_;
    TempDir dir_;  // the throwaway profile and the browser's log
    std::optional<ChildProcess> browser_;
};

}  // namespace zelq_common::testing
