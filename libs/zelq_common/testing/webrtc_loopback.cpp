#include "libs/zelq_common/testing/webrtc_loopback.hpp"

#include <utility>

#include <fmt/format.h>

#include "libs/platform/paths.hpp"
#include "libs/zelq_common/src/config.hpp"
#include "libs/zelq_common/src/json.hpp"
#include "libs/zelq_common/src/lib.hpp"

// g++ 12 misreads Asio's coroutine-frame allocator as a mismatched new/delete once enough
// coroutines are inlined into one another.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zelq_common::testing {

namespace {

using runtime::Task;

bool ipv4_loopback(const boost::asio::ip::address& address) { return address.is_v4() && address.is_loopback(); }

void gather_from_loopback(webrtc::api::SettingEngine& engine) {
    engine.set_include_loopback_candidate(true);
    engine.set_ip_filter(ipv4_loopback);
}

Task<Result<void>> both_connected(const webrtc::WebRtcStream& a, const webrtc::WebRtcStream& b) {
    if (auto first = co_await webrtc::wait_connected(a); !first) co_return first;
    co_return co_await webrtc::wait_connected(b);
}

Task<Result<std::string>> until_closed(webrtc::StateWatch::Receiver receiver) {
    for (;;) {
        const auto state = receiver.borrow_and_update();
        if (state.kind == webrtc::ConnState::Kind::Closed) co_return state.reason;
        auto changed = co_await receiver.changed();
        if (!changed) co_return fail(changed.error());
    }
}

}  // namespace

Task<Result<std::string>> closed_reason(const webrtc::WebRtcStream& stream) {
    auto closed = until_closed(stream.state_rx);
    auto reason = co_await timeout(kWebrtcLimitMs, std::move(closed));
    if (!reason) co_return fail(reason.error());
    auto connected = co_await webrtc::wait_connected(stream);
    if (connected) co_return fail(Error::other("the stream is connected"));
    co_return connected.error().text();
}

LogCapture& webrtc_logs() {
    static LogCapture* capture = new LogCapture();
    capture->clear();
    return *capture;
}

Result<std::unique_ptr<WebrtcLoopback>> WebrtcLoopback::start() {
    std::unique_ptr<WebrtcLoopback> world(new WebrtcLoopback());
    auto paths = platform::paths();
    paths.home = world->home_.path();
    paths.tmp = world->home_.path();
    platform::set_paths(paths);
    auto turn = TurnServer::start(std::string(kTurnUser), std::string(kTurnPassword));
    if (!turn) return fail(turn.error());
    world->turn_ = std::move(*turn);
    webrtc::set_setting_engine_adjustment(gather_from_loopback);
    world->use_stun();
    return world;
}

WebrtcLoopback::~WebrtcLoopback() { webrtc::set_setting_engine_adjustment({}); }

Result<void> WebrtcLoopback::move_to(const std::string& address) {
    auto stun = TurnServer::start(std::string(kTurnUser), std::string(kTurnPassword), address);
    if (!stun) return fail(stun.error());
    link_stun_ = std::move(*stun);
    webrtc::set_setting_engine_adjustment([only = boost::asio::ip::make_address(address)](webrtc::api::SettingEngine& e) {
        e.set_ip_filter([only](const boost::asio::ip::address& a) { return a == only; });
    });
    config::OVERRIDE_SETTINGS->insert("ice-servers", fmt::format("stun:{}:{}", address, link_stun_->port()));
    return {};
}

void WebrtcLoopback::use_stun() const {
    config::OVERRIDE_SETTINGS->insert("ice-servers", fmt::format("stun:127.0.0.1:{}", turn_->port()));
}

void WebrtcLoopback::use_turn() const {
    config::OVERRIDE_SETTINGS->insert("ice-servers", fmt::format("stun:127.0.0.1:{0},turn://{1}:{2}@127.0.0.1:{0}",
                                                                 turn_->port(), kTurnUser, kTurnPassword));
}

Result<webrtc::ice::CandidateInit> candidate_from_json(std::string_view text) {
    auto value = json::parse(text);
    if (!value) return fail(value.error().to_error());
    if (value->type() != json::Value::Type::Object) return fail(Error::invalid_data("a candidate is a JSON object"));
    webrtc::ice::CandidateInit init;
    for (const auto& member : value->as_object()) {
        const auto& v = member.value;
        if (member.key == "candidate") init.candidate = v.as_string();
        if (member.key == "sdpMid" && !v.is_null()) init.sdp_mid = v.as_string();
        if (member.key == "sdpMLineIndex" && !v.is_null())
            init.sdp_mline_index = static_cast<std::uint16_t>(v.as_number().pos);
        if (member.key == "usernameFragment" && !v.is_null()) init.username_fragment = v.as_string();
    }
    return init;
}

Task<Result<std::vector<std::string>>> local_candidates(const webrtc::WebRtcStream& from) {
    std::optional<webrtc::CandidateQueue::Receiver> receiver;
    {
        std::lock_guard guard(from.local_candidates->lock);
        receiver = std::exchange(from.local_candidates->receiver, std::nullopt);
    }
    if (!receiver) co_return fail(Error::other("the candidate queue was taken already"));
    std::vector<std::string> texts;
    for (;;) {
        auto next = receiver->next();
        auto text = co_await timeout(kWebrtcLimitMs, std::move(next));
        if (!text) co_return fail(text.error().context("local candidates"));
        if (!*text) co_return texts;
        texts.push_back(std::move(**text));
    }
}

Task<Result<std::vector<std::string>>> move_candidates(const webrtc::WebRtcStream& from,
                                                       const webrtc::WebRtcStream& to) {
    auto texts = co_await local_candidates(from);
    if (!texts) co_return texts;
    for (const auto& text : *texts) {
        auto init = candidate_from_json(text);
        if (!init) co_return fail(init.error());
        if (auto added = co_await to.peer_connection->add_ice_candidate(*init); !added) co_return fail(added.error());
    }
    webrtc::ice::CandidateInit end_of_candidates;  // named: no braced temporary inside co_await
    if (auto added = co_await to.peer_connection->add_ice_candidate(end_of_candidates); !added)
        co_return fail(added.error());
    co_return texts;
}

Task<Result<void>> apply_answer(const webrtc::WebRtcStream& offerer, const webrtc::WebRtcStream& answerer) {
    auto text = webrtc::parse_endpoint(*answerer.local_endpoint);
    if (!text) co_return fail(text.error());
    auto answer = webrtc::read_session_description(*text);
    if (!answer) co_return fail(answer.error());
    co_return co_await offerer.peer_connection->set_remote_description(*answer);
}

Task<Result<StreamPair>> connect_pair(std::uint64_t timeout_ms, bool relay_only) {
    auto offerer = co_await webrtc::WebRtcStream::connect("", timeout_ms, relay_only);
    if (!offerer) co_return fail(offerer.error().context("offer"));
    auto answerer = co_await webrtc::WebRtcStream::connect(*offerer->local_endpoint, timeout_ms, relay_only);
    if (!answerer) co_return fail(answerer.error().context("answer"));
    if (auto applied = co_await apply_answer(*offerer, *answerer); !applied) co_return fail(applied.error());
    if (auto moved = co_await move_candidates(*offerer, *answerer); !moved) co_return fail(moved.error());
    if (auto moved = co_await move_candidates(*answerer, *offerer); !moved) co_return fail(moved.error());
    auto both = both_connected(*offerer, *answerer);
    if (auto connected = co_await timeout(kWebrtcLimitMs, std::move(both)); !connected)
        co_return fail(connected.error().context("connect"));
    co_return StreamPair{std::move(*offerer), std::move(*answerer)};
}

}  // namespace zelq_common::testing
