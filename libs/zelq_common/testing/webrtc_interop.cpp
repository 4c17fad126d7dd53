#include "libs/zelq_common/testing/webrtc_interop.hpp"

#include <fmt/format.h>

#include "libs/zelq_common/src/lib.hpp"
#include "libs/zelq_common/testing/webrtc_loopback.hpp"

// g++ 12 misreads Asio's coroutine-frame allocator as a mismatched new/delete once enough
// coroutines are inlined into one another.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zelq_common::testing {

namespace {

using runtime::Task;
using webrtc::WebRtcStream;

Task<Result<void>> add_candidates(const WebRtcStream& ours, const std::vector<std::string>& texts) {
    for (const auto& text : texts) {
        auto init = candidate_from_json(text);
        if (!init) co_return fail(init.error());
        if (auto added = co_await ours.peer_connection->add_ice_candidate(*init); !added) co_return fail(added.error());
    }
    webrtc::ice::CandidateInit end_of_candidates;  // named: no braced temporary inside co_await
    co_return co_await ours.peer_connection->add_ice_candidate(end_of_candidates);
}

Task<Result<void>> send_candidates(const WebRtcStream& ours, IndependentPeer& peer) {
    auto texts = co_await local_candidates(ours);
    if (!texts) co_return fail(texts.error());
    for (const auto& text : *texts) peer.say("candidate " + text);
    peer.say("end-of-candidates");
    co_return Result<void>{};
}

Task<Result<void>> connected(const WebRtcStream& ours) {
    auto wait = webrtc::wait_connected(ours);
    co_return co_await timeout(kWebrtcLimitMs, std::move(wait));
}

}  // namespace

Result<void> IndependentPeer::check(const std::string& line) {
    if (line.starts_with("error ")) return fail(Error::other("the peer failed: " + line.substr(6)));
    return {};
}

Result<std::string> IndependentPeer::expect(std::string_view word, int limit_ms) {
    for (;;) {
        auto line = process_.read_line(limit_ms);
        if (!line) return fail(Error::timed_out(fmt::format("the peer never said \"{}\"", word)));
        if (auto ok = check(*line); !ok) return fail(ok.error());
        if (*line == word) return std::string();
        if (line->starts_with(word) && (*line)[word.size()] == ' ') return line->substr(word.size() + 1);
    }
}

Result<std::vector<std::string>> IndependentPeer::candidates() {
    std::vector<std::string> texts;
    for (;;) {
        auto line = process_.read_line(kLineLimitMs);
        if (!line) return fail(Error::timed_out("the peer never ended its candidates"));
        if (auto ok = check(*line); !ok) return fail(ok.error());
        if (*line == "end-of-candidates") return texts;
        if (line->starts_with("candidate ")) texts.push_back(line->substr(10));
    }
}

Task<Result<WebRtcStream>> we_offer(IndependentPeer& peer, bool relay_only) {
    auto ours = co_await WebRtcStream::connect(std::string(webrtc::kEndpointScheme), 0, relay_only);
    if (!ours) co_return fail(ours.error());
    peer.say("offer " + *ours->local_endpoint);
    auto answer = peer.expect("answer");
    if (!answer) co_return fail(answer.error());
    auto text = webrtc::parse_endpoint(*answer);
    if (!text) co_return fail(text.error());
    auto description = webrtc::read_session_description(*text);
    if (!description) co_return fail(description.error());
    if (auto set = co_await ours->peer_connection->set_remote_description(*description); !set)
        co_return fail(set.error().context("their answer"));
    auto theirs = peer.candidates();
    if (!theirs) co_return fail(theirs.error());
    if (auto added = co_await add_candidates(*ours, *theirs); !added) co_return fail(added.error());
    if (auto sent = co_await send_candidates(*ours, peer); !sent) co_return fail(sent.error());
    if (auto up = co_await connected(*ours); !up) co_return fail(up.error().context("connect"));
    co_return std::move(*ours);
}

Task<Result<WebRtcStream>> they_offer(IndependentPeer& peer, bool relay_only) {
    auto offer = peer.expect("offer");
    if (!offer) co_return fail(offer.error());
    auto theirs = peer.candidates();
    if (!theirs) co_return fail(theirs.error());
    auto ours = co_await WebRtcStream::connect(*offer, 0, relay_only);
    if (!ours) co_return fail(ours.error());
    peer.say("answer " + *ours->local_endpoint);
    if (auto added = co_await add_candidates(*ours, *theirs); !added) co_return fail(added.error());
    if (auto sent = co_await send_candidates(*ours, peer); !sent) co_return fail(sent.error());
    if (auto up = co_await connected(*ours); !up) co_return fail(up.error().context("connect"));
    co_return std::move(*ours);
}

}  // namespace zelq_common::testing
