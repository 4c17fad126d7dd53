/*
 * Checks the client side of the rendezvous key exchange against the scripted fake server, and the
 * choice of the server key it is given. Most tests start a FakeServer, connect through
 * with_client, run the exchange on the stream and then look at three things: the result, what the
 * server observed and what was logged. The result has three outcomes: true for a sealed stream,
 * false for one left in the clear, and an error. A ping answered with a pong shows that both ends
 * hold matching keys. The remaining tests call the sealing step and server_key directly, without a
 * full exchange.
 */
#include "src/common/secure_connection.hpp"

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <sodium.h>

#include "libs/platform/paths.hpp"
#include "libs/platform/testing/temp_dir.hpp"
#include "libs/zelq_common/src/config.hpp"
#include "libs/zelq_common/src/rendezvous.hpp"
#include "libs/zelq_common/testing/co_assert.hpp"
#include "libs/zelq_common/testing/log_capture.hpp"
#include "libs/zelq_common/testing/loopback_server.hpp"
#include "tests/rendezvous_fake_server.hpp"

// g++ 12 misreads Asio's coroutine-frame allocator as a mismatched new/delete once enough
// test coroutines are inlined into one another.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace common {
namespace {

namespace asio = boost::asio;
namespace rendezvous = zelq_common::rendezvous;
namespace tcp = zelq_common::tcp;
using zelq_common::ErrorKind;
using zelq_common::stream::Stream;
using zelq_common::testing::LoopbackServer;
using Bytes = std::vector<std::uint8_t>;
using Socket = asio::ip::tcp::socket;
using testing::base64;
using testing::FakeServer;
using testing::First;
using testing::Params;
using testing::Script;
using testing::ServerKeys;

constexpr std::string_view kTarget = "libquorvane::common";

// Connects a plain stream to the server (its sending side shut first when asked) and runs
// `body` with it inside the runtime that owns it.
void with_client(const LoopbackServer& server, bool shut_sending,
                 const std::function<zelq_common::runtime::Task<void>(Stream&)>& body) {
    // The closure is a temporary that lives until block_on returns, so the coroutine can use its
    // captured references throughout. If connecting fails, the assertion ends the coroutine and
    // the body does not run.
    zelq_common::runtime::block_on([&]() -> zelq_common::runtime::Task<void> {
        Socket socket(co_await asio::this_coro::executor);
        auto [ec] = co_await socket.async_connect(server.endpoint(), asio::as_tuple(asio::use_awaitable));
        CO_ASSERT_FALSE(ec);
        // Shuts down only the sending half: the server's messages can still be read, while a later
        // write fails.
        if (shut_sending) socket.shutdown(Socket::shutdown_send);
        // Read before the socket is moved into the byte stream, because a moved-from socket no
        // longer has the endpoint.
        const auto local = socket.local_endpoint();
        Stream stream(tcp::FramedStream(zelq_common::byte_stream::ByteStream::wrap(std::move(socket)), local));
        co_await body(stream);
    }());
}

// Reports a failure as text instead of asserting, so the caller's comparison with "pong ping"
// prints which step failed. The server's script must keep pong as its answer.
zelq_common::runtime::Task<std::string> ping_pong(Stream& stream) {
    const std::string ping = "ping";
    if (!co_await stream.send_bytes(std::span(reinterpret_cast<const std::uint8_t*>(ping.data()), ping.size()))) {
        co_return "send failed";
    }
    auto back = co_await stream.next();
    if (!back || !*back) co_return "no answer";
    co_return std::string((*back)->view());
}

// Counts the records of this target at any level, so comparing it with the count of one expected
// message shows that nothing else was logged.
std::size_t common_records(const zelq_common::testing::LogCapture& capture) {
    const auto records = capture.records();
    return static_cast<std::size_t>(
        std::count_if(records.begin(), records.end(), [](const auto& r) { return r.target == kTarget; }));
}

// The table pairs what the server announces with the version the client must reply: 0 stays 0,
// while 1, 3 and 7 all give 1. In the flagged case the signed parameters contain the box key with
// its top bit already set, so they match the offered key exactly.
TEST(SecureRendezvousConnection, CompletedExchangesSealBothDirections) {
    struct Case {
        const char* name;
        Script script;
        std::uint32_t reply_version;
    } cases[] = {
        {"version 1: direction keys", {.version = 1}, 1},
        {"version 0: one key for both directions", {.version = 0}, 0},
        {"announced 7: direction keys from the announced version", {.version = 7}, 1},
        {"signed parameters flagged by the top bit", {.version = 1, .top_bit = true, .params = Params::Matching}, 1},
        {"signed parameters without the flag", {.version = 3, .params = Params::Matching}, 1},
    };
    for (const auto& c : cases) {
        FakeServer fake(c.script);
        zelq_common::testing::LogCapture capture;
        with_client(*fake.server, false, [&](Stream& stream) -> zelq_common::runtime::Task<void> {
            auto secured = co_await secure_rendezvous_connection(stream, fake.keys.key_text(), true);
            CO_ASSERT_TRUE(secured);
            EXPECT_TRUE(*secured) << c.name;
            // Only the right direction keys open the server's answer and let it open ours.
            EXPECT_EQ(co_await ping_pong(stream), "pong ping") << c.name;
        });
        // The server stores the opened message before it sends the pong, so once ping_pong has
        // returned the value is there. The lock is still needed, as the handler may be running.
        std::lock_guard guard(fake.observed->lock);
        EXPECT_EQ(fake.observed->opened, "ping") << c.name;
        // The reply holds the client's 32-byte public key and the sealed session key, which is 32
        // bytes plus a 16-byte authenticator.
        EXPECT_EQ(fake.observed->reply_key_sizes, (std::vector<std::size_t>{32, 48})) << c.name;
        EXPECT_EQ(fake.observed->reply_version, c.reply_version) << c.name;
        EXPECT_FALSE(fake.observed->reply_has_params) << c.name;
        EXPECT_EQ(capture.count(zelq_common::log::Level::Info, kTarget, "Connection secured"), 1u) << c.name;
        EXPECT_EQ(common_records(capture), 1u) << c.name;
    }
}

// The last argument of the exchange asks for the log record. With false the stream must still end
// up sealed, which the ping shows, so only the logging differs.
TEST(SecureRendezvousConnection, LogsNothingWhenTheCallerDoesNotAsk) {
    FakeServer fake({});
    zelq_common::testing::LogCapture capture;
    with_client(*fake.server, false, [&](Stream& stream) -> zelq_common::runtime::Task<void> {
        auto secured = co_await secure_rendezvous_connection(stream, fake.keys.key_text(), false);
        CO_ASSERT_TRUE(secured);
        EXPECT_TRUE(*secured);
        EXPECT_EQ(co_await ping_pong(stream), "pong ping");
    });
    EXPECT_EQ(common_records(capture), 0u);
}

// A first message that is not an offer, or a closed connection, is not an error here: the call
// succeeds with false and the caller goes on without encryption.
TEST(SecureRendezvousConnection, NoOfferLeavesTheStreamInTheClear) {
    struct Case {
        const char* name;
        First first;
    } cases[] = {
        {"another payload first", First::ServerList},
        {"a frame that is no envelope", First::NotAnEnvelope},
        {"the server hangs up", First::Close},
    };
    for (const auto& c : cases) {
        FakeServer fake({.first = c.first});
        with_client(*fake.server, false, [&](Stream& stream) -> zelq_common::runtime::Task<void> {
            auto secured = co_await secure_rendezvous_connection(stream, fake.keys.key_text(), true, 2000);
            CO_ASSERT_TRUE(secured);
            EXPECT_FALSE(*secured) << c.name;
            // Only this script sends a second message; in the other cases there is nothing more to
            // read.
            if (c.first != First::ServerList) co_return;
            // The first message was consumed; the next one arrives in the clear.
            auto next = co_await stream.next();
            CO_ASSERT_TRUE(next && *next);
            auto envelope = rendezvous::RendezvousEnvelope::parse_from_bytes((*next)->span());
            CO_ASSERT_TRUE(envelope && envelope->nat_probe_response());
            // The port comes from the second envelope, so seeing 4242 shows that the exchange took
            // exactly one message off the stream.
            EXPECT_EQ(envelope->nat_probe_response()->port(), 4242);
        });
    }
}

// Each script spoils one thing and leaves the rest valid, so the expected text tells which check
// refused the offer. The 31-byte and 33-byte keys, for instance, are correctly signed and fail on
// length alone. A case that omits kind expects InvalidData; the one that sets trust_stranger has
// to write kind out, because the values are positional.
TEST(SecureRendezvousConnection, FailuresEndTheExchangeWithTheirTexts) {
    const ServerKeys stranger;
    struct Case {
        const char* name;
        Script script;
        const char* text;
        ErrorKind kind = ErrorKind::InvalidData;
        bool trust_stranger = false;
    } cases[] = {
        {"two keys", {.key_count = 2}, "Handshake failed: invalid key exchange message"},
        {"no key", {.key_count = 0}, "Handshake failed: invalid key exchange message"},
        {"signature broken", {.forge_signature = true}, "Signature mismatch in key exchange"},
        {"signed by another key", {}, "Signature mismatch in key exchange", ErrorKind::InvalidData, true},
        {"31-byte box key", {.box_key_length = 31}, "Wrong their public length in key exchange"},
        {"33-byte box key", {.box_key_length = 33}, "Wrong their public length in key exchange"},
        {"top bit without parameters", {.top_bit = true}, "Missing or invalid signed key exchange parameters"},
        {"parameters not signed", {.params = Params::Unsigned}, "Missing or invalid signed key exchange parameters"},
        {"parameters without their tag", {.params = Params::Untagged},
         "Missing or invalid signed key exchange parameters"},
        {"parameters of version 2 for version 1", {.version = 1, .top_bit = true, .params = Params::OtherVersion},
         "Key exchange version or public key does not match its signature"},
        {"parameters of another key", {.params = Params::OtherKey},
         "Key exchange version or public key does not match its signature"},
        {"box key of small order", {.zero_box_key = true}, "Handshake failed: unusable public key in key exchange"},
        {"silent server", {.first = First::Silent}, "deadline has elapsed", ErrorKind::TimedOut},
    };
    for (const auto& c : cases) {
        FakeServer fake(c.script);
        zelq_common::testing::LogCapture capture;
        // With trust_stranger the offer is signed properly by the fake's own key, but the client
        // is told to trust a different one.
        const std::string trusted = c.trust_stranger ? stranger.key_text() : fake.keys.key_text();
        with_client(*fake.server, false, [&](Stream& stream) -> zelq_common::runtime::Task<void> {
            // The short wait keeps the silent case quick, since that case has to run until the
            // deadline passes.
            auto secured = co_await secure_rendezvous_connection(stream, trusted, true, 200);
            CO_ASSERT_FALSE(secured);
            EXPECT_EQ(secured.error().text(), c.text) << c.name;
            EXPECT_EQ(secured.error().kind(), c.kind) << c.name;
        });
        std::lock_guard guard(fake.observed->lock);
        // reply_version is set as soon as an answer is parsed, so an empty value shows that the
        // client refused the offer before sending its half.
        EXPECT_FALSE(fake.observed->reply_version) << c.name << ": nothing answered";
        EXPECT_EQ(common_records(capture), 0u) << c.name;
    }
}

// A bad key text must fail before the stream is touched, so the caller can still read the offer
// afterwards. One fake serves all the texts, with a new connection for each.
TEST(SecureRendezvousConnection, TheKeyTextIsCheckedBeforeAnythingIsRead) {
    FakeServer fake({});
    Bytes key = fake.keys.sign_public;
    const std::string valid = fake.keys.key_text();
    // Keys of 31, 32 and 33 bytes all encode to 44 characters, so these first two texts have the
    // usual length and only the decoded size gives them away.
    const std::string texts[] = {
        base64(Bytes(key.begin(), key.end() - 1)),
        base64([&] { Bytes k = key; k.push_back(0); return k; }()),
        valid.substr(0, valid.size() - 1),  // padding dropped
        "",
        valid.substr(0, 40) + "!!!=",
    };
    for (const auto& text : texts) {
        with_client(*fake.server, false, [&](Stream& stream) -> zelq_common::runtime::Task<void> {
            auto secured = co_await secure_rendezvous_connection(stream, text, true, 2000);
            CO_ASSERT_FALSE(secured);
            EXPECT_EQ(secured.error().text(), "Handshake failed: invalid public key from rendezvous server") << text;
            // The server's offer is still waiting.
            auto next = co_await stream.next_timeout(2000);
            CO_ASSERT_TRUE(next && *next);
            auto envelope = rendezvous::RendezvousEnvelope::parse_from_bytes((*next)->span());
            EXPECT_TRUE(envelope && envelope->key_exchange_message()) << text;
        });
    }
}

// With its sending half shut, the client can read and accept the offer, so the first step that can
// fail is sending the answer. That failure must come back as an error and not as false, which
// would mean a stream left in the clear.
TEST(SecureRendezvousConnection, ASendFailureAfterSealingFailsTheExchange) {
    FakeServer fake({});
    with_client(*fake.server, true, [&](Stream& stream) -> zelq_common::runtime::Task<void> {
        auto secured = co_await secure_rendezvous_connection(stream, fake.keys.key_text(), true, 2000);
        CO_ASSERT_FALSE(secured);
        EXPECT_EQ(secured.error().kind(), ErrorKind::BrokenPipe);
    });
}

bool all_zero(const tcp::SessionKey& key) {
    return std::all_of(key.span().begin(), key.span().end(), [](std::uint8_t b) { return b == 0; });
}

// Calls the answering step directly to get at the session key, which the full exchange does not
// hand out. The server therefore offers nothing, and the version 1 passed below has to equal the
// script's default for the two transcripts to agree.
TEST(AnswerKeyExchange, TheSessionKeyIsWipedWhetherTheAnswerGoesOutOrNot) {
    for (const bool shut_sending : {true, false}) {
        FakeServer fake({.first = First::Nothing});
        std::array<std::uint8_t, 32> box_key{};
        std::copy(fake.keys.box_public.begin(), fake.keys.box_public.end(), box_key.begin());
        with_client(*fake.server, shut_sending, [&](Stream& stream) -> zelq_common::runtime::Task<void> {
            auto fresh = seal_session_key(box_key);
            CO_ASSERT_TRUE(fresh);
            // A reference, not a copy: the wipe has to be seen in the very object that is passed
            // to the call.
            SealedSessionKey& sealed = *fresh;
            // Without this check, a key that was zero from the start would pass for a wiped one.
            CO_ASSERT_FALSE(all_zero(sealed.session_key));
            auto answered = co_await detail::answer_key_exchange(stream, sealed, box_key, 1, 2000);
            EXPECT_EQ(answered.has_value(), !shut_sending);
            EXPECT_TRUE(all_zero(sealed.session_key)) << "shut: " << shut_sending;
            // The ping shows that the stream took over the derived keys before the session key was
            // wiped. With sending shut it could not go out.
            if (!shut_sending) {
                EXPECT_EQ(co_await ping_pong(stream), "pong ping");
            }
        });
    }
}

// Sealing twice to the same box key must give a new key pair and a new session key each time. This
// matters because the nonce is all zeros: what keeps two sealed messages apart is the fresh key
// pair.
TEST(SealSessionKey, OnlyTheServersBoxKeyOpensAFreshKey) {
    const ServerKeys server;
    std::array<std::uint8_t, 32> box_key{};
    std::copy(server.box_public.begin(), server.box_public.end(), box_key.begin());
    const auto first = seal_session_key(box_key);
    const auto second = seal_session_key(box_key);
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->own_public_key, second->own_public_key);
    EXPECT_FALSE(first->session_key == second->session_key);

    const std::array<std::uint8_t, crypto_box_NONCEBYTES> zero_nonce{};
    std::array<std::uint8_t, 32> opened{};
    // Opening takes the sender's public key and the receiver's secret key, the same pairing the
    // fake server uses on a real answer.
    ASSERT_EQ(crypto_box_open_easy(opened.data(), first->sealed_key.data(), first->sealed_key.size(), zero_nonce.data(),
                                   first->own_public_key.data(), server.box_secret.data()),
              0);
    EXPECT_TRUE(std::equal(opened.begin(), opened.end(), first->session_key.span().begin()));
    const ServerKeys other;
    EXPECT_NE(crypto_box_open_easy(opened.data(), first->sealed_key.data(), first->sealed_key.size(), zero_nonce.data(),
                                   first->own_public_key.data(), other.box_secret.data()),
              0);
    EXPECT_FALSE(seal_session_key(std::array<std::uint8_t, 32>{})) << "a key of small order is refused";
}

// Points the platform paths at a temporary home for each test. saved_ is initialised before the
// constructor body changes the paths, and the destructor body restores them before home_ is
// destroyed, so the paths do not outlast the directory.
class ServerKey : public ::testing::Test {
protected:
    ServerKey() {
        platform::Paths paths = saved_;
        paths.home = home_.path();
        platform::set_paths(paths);
    }
    ~ServerKey() override { platform::set_paths(saved_); }

    // Runs server_key with a stand-alone lookup that returns the given map. asked is set only when
    // that lookup is actually run, so it must start as false; leaving it null skips the record.
    static std::string run(bool local, zelq_common::config::StringMap user_side, bool* asked = nullptr) {
        return zelq_common::runtime::block_on(server_key(local, [user_side, asked]() -> Task<zelq_common::config::StringMap> {
            if (asked) *asked = true;
            co_return user_side;
        }));
    }

    platform::testing::TempDir home_;
    platform::Paths saved_ = platform::paths();
};

TEST_F(ServerKey, TheOptionOrTheBuiltInKey) {
    const std::string builtin = QV_RENDEZVOUS_SERVER_KEY;
    // The buffer is exactly 32 bytes, so a longer built-in key fails to decode and a shorter one
    // fails the length check.
    Bytes decoded(32);
    std::size_t length = 0;
    ASSERT_EQ(sodium_base642bin(decoded.data(), decoded.size(), builtin.data(), builtin.size(), nullptr, &length,
                                nullptr, sodium_base64_VARIANT_ORIGINAL),
              0);
    EXPECT_EQ(length, 32u);

    bool asked = false;
    // The map offers a different key on purpose: if the local lookup consulted it, the result
    // would change as well as the flag.
    EXPECT_EQ(run(true, {{"key", "from-user-side"}}, &asked), builtin);
    EXPECT_FALSE(asked) << "the local lookup asks nobody";
    EXPECT_EQ(run(false, {}), builtin);
    EXPECT_EQ(run(false, {{"key", ""}}), builtin);
    EXPECT_EQ(run(false, {{"key", "from-user-side"}}), "from-user-side");

    // Stored only now, because the local lookup above expects the built-in key and would find this
    // value instead.
    zelq_common::config::set_option("key", "stored-here");
    EXPECT_EQ(run(true, {}), "stored-here");
    EXPECT_EQ(run(false, {}), builtin) << "the user side's map decides";
}

}  // namespace
}  // namespace common
