#pragma once

// Sessions of the WebRTC transport with an independent peer behind a script of ours (in this
// directory) that carries the signalling as lines on its standard input and output:
// "offer"/"answer" with an endpoint text, "candidate" with a candidate JSON, and
// "end-of-candidates"; "error" with a text when it failed; the rest of its lines are the
// script's own.

#include <string>
#include <string_view>
#include <vector>

#include "libs/zelq_common/src/error.hpp"
#include "libs/zelq_common/src/runtime.hpp"
#include "libs/zelq_common/src/webrtc.hpp"
#include "libs/zelq_common/testing/peers.hpp"

namespace zelq_common::testing {

class IndependentPeer {
public:
    // A guard against a hanging test, never a measured time.
    static constexpr int kLineLimitMs = 15000;

    explicit IndependentPeer(const std::vector<std::string>& argv) : process_(argv, true, true) {}

    void say(const std::string& line) { process_.write_line(line); }

    // The rest of the next line that begins with `word`; other lines before it are skipped,
    // an error line fails the wait.
    Result<std::string> expect(std::string_view word, int limit_ms = kLineLimitMs);

    // The candidate texts the peer sends, up to its end of candidates.
    Result<std::vector<std::string>> candidates();

private:
    static Result<void> check(const std::string& line);

    ChildProcess process_;
};

// Our side offers ("webrtc://" alone) and the peer answers, or the peer offers and our side
// answers from the offer's endpoint text; the answer and the candidates go across as the
// caller's signalling would carry them. Done once our side is connected.
runtime::Task<Result<webrtc::WebRtcStream>> we_offer(IndependentPeer& peer, bool relay_only);
runtime::Task<Result<webrtc::WebRtcStream>> they_offer(IndependentPeer& peer, bool relay_only);

}  // namespace zelq_common::testing
