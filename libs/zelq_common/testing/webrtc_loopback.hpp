#pragma once

// WebRTC transports in a loopback-only world: a temporary home for the configuration, a
// real STUN/TURN server (coturn) on loopback as the only ICE server, and peers that gather
// from 127.0.0.1 alone. Helpers play the signalling that the transport leaves to others:
// the answer back to the offerer, the candidates across.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "libs/platform/testing/temp_dir.hpp"
#include "libs/zelq_common/src/error.hpp"
#include "libs/zelq_common/src/runtime.hpp"
#include "libs/zelq_common/src/webrtc.hpp"
#include "libs/zelq_common/testing/log_capture.hpp"
#include "libs/zelq_common/testing/turn_server.hpp"

namespace zelq_common::testing {

inline constexpr std::string_view kTurnUser = "quorvane";
inline constexpr std::string_view kTurnPassword = "relay-secret";

class WebrtcLoopback {
public:
    // Points the paths at a temporary home, starts the server and makes it the STUN server.
    static Result<std::unique_ptr<WebrtcLoopback>> start();
    ~WebrtcLoopback();
    WebrtcLoopback(const WebrtcLoopback&) = delete;
    WebrtcLoopback& operator=(const WebrtcLoopback&) = delete;

    // "ice-servers": the STUN server alone, or the STUN and the TURN server.
    void use_stun() const;
    void use_turn() const;
    const TurnServer& server() const { return *turn_; }
    // Our side moves to `address` (our end of a link to a private network): it gathers from
    // there alone, with a STUN server of its own there. libnice ties each socket to its
    // interface, so the loopback server is out of its reach.
    Result<void> move_to(const std::string& address);

private:
    WebrtcLoopback() = default;
    platform::testing::TempDir home_;
    std::unique_ptr<TurnServer> turn_;
    std::unique_ptr<TurnServer> link_stun_;
};

// The candidate JSON of the transport back into the stack's form.
Result<webrtc::ice::CandidateInit> candidate_from_json(std::string_view json);

// Takes the local candidate queue of `from` and reads it to its end (gathering done).
runtime::Task<Result<std::vector<std::string>>> local_candidates(const webrtc::WebRtcStream& from);

// Every local candidate of `from`, then the end of candidates, added to the peer of `to`;
// gives the candidate texts.
runtime::Task<Result<std::vector<std::string>>> move_candidates(const webrtc::WebRtcStream& from,
                                                                const webrtc::WebRtcStream& to);

// The answer in `answerer`'s local endpoint, set as the offerer's remote description.
runtime::Task<Result<void>> apply_answer(const webrtc::WebRtcStream& offerer, const webrtc::WebRtcStream& answerer);

struct StreamPair {
    webrtc::WebRtcStream offerer;
    webrtc::WebRtcStream answerer;
};

// Offer, answer, candidates both ways; done once both sides are connected.
runtime::Task<Result<StreamPair>> connect_pair(std::uint64_t timeout_ms = 0, bool relay_only = false);

// Waits (within kWebrtcLimitMs) for the stream's state to show it closed; gives what a wait
// for the connected state then says ("WebRTC connection closed: " and the reason).
runtime::Task<Result<std::string>> closed_reason(const webrtc::WebRtcStream& stream);

// The log capture of WebRTC tests, emptied for the caller. It is never freed: the stack's
// and the runtime's threads may log at any moment, also while a test ends.
LogCapture& webrtc_logs();

// A guard against a hanging test, never a measured time.
inline constexpr std::uint64_t kWebrtcLimitMs = 15000;

}  // namespace zelq_common::testing
