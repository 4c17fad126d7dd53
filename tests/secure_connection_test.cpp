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

constexpr std::string_view kTarget = "libquorvane::common";

std::string base64(const Bytes& bytes) {
    std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    text.resize(text.size() - 1);  // the terminating NUL
    return text;
}

// The rendezvous server's long-term signing key and its box key pair of one connection.
struct ServerKeys {
    Bytes sign_public = Bytes(crypto_sign_PUBLICKEYBYTES);
    Bytes sign_secret = Bytes(crypto_sign_SECRETKEYBYTES);
    Bytes box_public = Bytes(crypto_box_PUBLICKEYBYTES);
    Bytes box_secret = Bytes(crypto_box_SECRETKEYBYTES);

    ServerKeys() {
        if (sodium_init() < 0) throw std::runtime_error("sodium_init");
        crypto_sign_keypair(sign_public.data(), sign_secret.data());
        crypto_box_keypair(box_public.data(), box_secret.data());
    }
    std::string key_text() const { return base64(sign_public); }
    Bytes sign(const Bytes& content) const {
        Bytes signed_message(crypto_sign_BYTES + content.size());
        crypto_sign(signed_message.data(), nullptr, content.data(), content.size(), sign_secret.data());
        return signed_message;
    }
};

// The parameters' encoded form: the kind tag, field 1 the key, field 2 the version.
Bytes params_blob(const Bytes& public_key, std::uint32_t version) {
    const std::string_view tag = QV_KEX_PARAMS_TAG;
    Bytes out(tag.begin(), tag.end());
    out.push_back(0x0A);
    out.push_back(static_cast<std::uint8_t>(public_key.size()));
    out.insert(out.end(), public_key.begin(), public_key.end());
    out.push_back(0x10);
    for (; version >= 0x80; version >>= 7) out.push_back(static_cast<std::uint8_t>(version | 0x80));
    out.push_back(static_cast<std::uint8_t>(version));
    return out;
}

enum class First { Offer, ServerList, NotAnEnvelope, Close, Silent, Nothing };
enum class Params { None, Matching, OtherVersion, OtherKey, Unsigned, Untagged };

// What the fake server does: its first message and, for an offer, how it is made.
struct Script {
    First first = First::Offer;
    std::uint32_t version = 1;
    std::size_t key_count = 1;
    std::size_t box_key_length = 32;
    bool top_bit = false;
    bool zero_box_key = false;  // a point of small order
    bool forge_signature = false;
    Params params = Params::None;
};

// What the fake server saw of the client's answer.
struct Observed {
    std::mutex lock;
    std::vector<std::size_t> reply_key_sizes;
    std::optional<std::uint32_t> reply_version;
    bool reply_has_params = false;
    std::string opened;  // the client's first sealed message as the server opened it
};

rendezvous::RendezvousEnvelope offer_envelope(const ServerKeys& keys, const Script& script) {
    Bytes box_key = keys.box_public;
    box_key.resize(script.box_key_length, 0x5A);
    if (script.top_bit) box_key[31] |= 0x80;
    if (script.zero_box_key) std::fill(box_key.begin(), box_key.end(), 0);
    Bytes signed_key = keys.sign(box_key);
    if (script.forge_signature) signed_key[3] ^= 0x01;

    rendezvous::KeyExchangeMessage offer;
    for (std::size_t i = 0; i < script.key_count; ++i) offer.add_keys(signed_key);
    offer.set_version(script.version);
    switch (script.params) {
        case Params::None: break;
        case Params::Matching: offer.set_signed_params(keys.sign(params_blob(box_key, script.version))); break;
        case Params::OtherVersion: offer.set_signed_params(keys.sign(params_blob(box_key, script.version + 1))); break;
        case Params::OtherKey: offer.set_signed_params(keys.sign(params_blob(Bytes(32, 0x11), script.version))); break;
        case Params::Unsigned: offer.set_signed_params(params_blob(box_key, script.version)); break;
        case Params::Untagged: {
            Bytes blob = params_blob(box_key, script.version);
            blob[0] ^= 0x20;
            offer.set_signed_params(keys.sign(blob));
            break;
        }
    }
    rendezvous::RendezvousEnvelope envelope;
    envelope.set_key_exchange_message(std::move(offer));
    return envelope;
}

// The server side of the exchange, with libsodium: opens the sealed session key, keys itself
// as the responder from its own view of the transcript, opens one message and answers it.
zelq_common::runtime::Task<void> serve_answer(tcp::FramedStream& stream, const ServerKeys& keys, Bytes advertised_key,
                                              std::uint32_t announced, Observed& observed) {
    auto frame = co_await stream.next();
    if (!frame || !*frame) co_return;
    auto reply = rendezvous::RendezvousEnvelope::parse_from_bytes((*frame)->span());
    if (!reply || !reply->key_exchange_message()) co_return;
    const auto& answer = *reply->key_exchange_message();
    {
        std::lock_guard guard(observed.lock);
        for (const auto& key : answer.keys()) observed.reply_key_sizes.push_back(key.size());
        observed.reply_version = answer.version();
        observed.reply_has_params = !answer.signed_params().empty();
    }
    if (answer.keys().size() != 2 || answer.keys()[0].size() != 32) co_return;
    const Bytes& client_key = answer.keys()[0];
    const Bytes& sealed = answer.keys()[1];
    if (sealed.size() != crypto_box_MACBYTES + 32) co_return;
    std::array<std::uint8_t, 32> raw{};
    const std::array<std::uint8_t, crypto_box_NONCEBYTES> zero_nonce{};
    if (crypto_box_open_easy(raw.data(), sealed.data(), sealed.size(), zero_nonce.data(), client_key.data(),
                             keys.box_secret.data()) != 0) {
        co_return;
    }
    tcp::SessionKey session_key{std::span<const std::uint8_t, 32>(raw)};
    sodium_memzero(raw.data(), raw.size());
    const std::uint32_t version = announced != 0 ? 1 : 0;
    const tcp::KeyExchangeTranscript transcript{client_key, advertised_key, announced, version};
    if (version == 0) {
        stream.set_encrypt(tcp::EncryptState::from_session_key(session_key));
    } else {
        auto state = tcp::derive_direction_keys(session_key, false, transcript);
        if (!state) co_return;
        stream.set_encrypt(std::move(*state));
    }

    auto message = co_await stream.next();
    if (!message || !*message) co_return;
    {
        std::lock_guard guard(observed.lock);
        observed.opened = std::string((*message)->view());
    }
    const std::string pong = "pong " + std::string((*message)->view());
    (void)co_await stream.send_bytes(std::span(reinterpret_cast<const std::uint8_t*>(pong.data()), pong.size()));
    (void)co_await stream.next();  // until the client goes
}

struct FakeServer {
    ServerKeys keys;
    Script script;
    std::shared_ptr<Observed> observed = std::make_shared<Observed>();
    std::unique_ptr<LoopbackServer> server;

    explicit FakeServer(Script s) : script(s) {
        server = std::make_unique<LoopbackServer>([this](Socket socket) -> zelq_common::runtime::Task<void> {
            boost::system::error_code ec;
            const auto local = socket.local_endpoint(ec);
            tcp::FramedStream stream(zelq_common::byte_stream::ByteStream::wrap(std::move(socket)), local);
            auto send = [&stream](const rendezvous::RendezvousEnvelope& envelope) -> zelq_common::runtime::Task<bool> {
                auto bytes = envelope.write_to_bytes();
                co_return bytes && co_await stream.send_bytes(*bytes);
            };
            switch (script.first) {
                case First::Offer: {
                    const auto offer = offer_envelope(keys, script);
                    if (!co_await send(offer)) co_return;
                    Bytes advertised = keys.box_public;
                    if (script.top_bit) advertised[31] |= 0x80;
                    co_await serve_answer(stream, keys, advertised, script.version, *observed);
                    co_return;
                }
                case First::Nothing:
                    co_await serve_answer(stream, keys, keys.box_public, script.version, *observed);
                    co_return;
                case First::ServerList: {
                    rendezvous::RendezvousEnvelope list;
                    rendezvous::ServerListUpdate update;
                    update.set_serial(9);
                    list.set_server_list_update(std::move(update));
                    rendezvous::RendezvousEnvelope probe;
                    rendezvous::NatProbeResponse response;
                    response.set_port(4242);
                    probe.set_nat_probe_response(std::move(response));
                    if (!co_await send(list) || !co_await send(probe)) co_return;
                    break;
                }
                case First::NotAnEnvelope: {
                    const Bytes garbage{0xFF, 0xFF, 0xFF};
                    if (!co_await stream.send_bytes(garbage)) co_return;
                    break;
                }
                case First::Close: co_return;
                case First::Silent: break;
            }
            (void)co_await stream.next();  // until the client goes
        });
    }
};

// Connects a plain stream to the server (its sending side shut first when asked) and runs
// `body` with it inside the runtime that owns it.
void with_client(const LoopbackServer& server, bool shut_sending,
                 const std::function<zelq_common::runtime::Task<void>(Stream&)>& body) {
    zelq_common::runtime::block_on([&]() -> zelq_common::runtime::Task<void> {
        Socket socket(co_await asio::this_coro::executor);
        auto [ec] = co_await socket.async_connect(server.endpoint(), asio::as_tuple(asio::use_awaitable));
        CO_ASSERT_FALSE(ec);
        if (shut_sending) socket.shutdown(Socket::shutdown_send);
        const auto local = socket.local_endpoint();
        Stream stream(tcp::FramedStream(zelq_common::byte_stream::ByteStream::wrap(std::move(socket)), local));
        co_await body(stream);
    }());
}

zelq_common::runtime::Task<std::string> ping_pong(Stream& stream) {
    const std::string ping = "ping";
    if (!co_await stream.send_bytes(std::span(reinterpret_cast<const std::uint8_t*>(ping.data()), ping.size()))) {
        co_return "send failed";
    }
    auto back = co_await stream.next();
    if (!back || !*back) co_return "no answer";
    co_return std::string((*back)->view());
}

std::size_t common_records(const zelq_common::testing::LogCapture& capture) {
    const auto records = capture.records();
    return static_cast<std::size_t>(
        std::count_if(records.begin(), records.end(), [](const auto& r) { return r.target == kTarget; }));
}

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
        std::lock_guard guard(fake.observed->lock);
        EXPECT_EQ(fake.observed->opened, "ping") << c.name;
        EXPECT_EQ(fake.observed->reply_key_sizes, (std::vector<std::size_t>{32, 48})) << c.name;
        EXPECT_EQ(fake.observed->reply_version, c.reply_version) << c.name;
        EXPECT_FALSE(fake.observed->reply_has_params) << c.name;
        EXPECT_EQ(capture.count(zelq_common::log::Level::Info, kTarget, "Connection secured"), 1u) << c.name;
        EXPECT_EQ(common_records(capture), 1u) << c.name;
    }
}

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
            if (c.first != First::ServerList) co_return;
            // The first message was consumed; the next one arrives in the clear.
            auto next = co_await stream.next();
            CO_ASSERT_TRUE(next && *next);
            auto envelope = rendezvous::RendezvousEnvelope::parse_from_bytes((*next)->span());
            CO_ASSERT_TRUE(envelope && envelope->nat_probe_response());
            EXPECT_EQ(envelope->nat_probe_response()->port(), 4242);
        });
    }
}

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
        const std::string trusted = c.trust_stranger ? stranger.key_text() : fake.keys.key_text();
        with_client(*fake.server, false, [&](Stream& stream) -> zelq_common::runtime::Task<void> {
            auto secured = co_await secure_rendezvous_connection(stream, trusted, true, 200);
            CO_ASSERT_FALSE(secured);
            EXPECT_EQ(secured.error().text(), c.text) << c.name;
            EXPECT_EQ(secured.error().kind(), c.kind) << c.name;
        });
        std::lock_guard guard(fake.observed->lock);
        EXPECT_FALSE(fake.observed->reply_version) << c.name << ": nothing answered";
        EXPECT_EQ(common_records(capture), 0u) << c.name;
    }
}

TEST(SecureRendezvousConnection, TheKeyTextIsCheckedBeforeAnythingIsRead) {
    FakeServer fake({});
    Bytes key = fake.keys.sign_public;
    const std::string valid = fake.keys.key_text();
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

TEST(AnswerKeyExchange, TheSessionKeyIsWipedWhetherTheAnswerGoesOutOrNot) {
    for (const bool shut_sending : {true, false}) {
        FakeServer fake({.first = First::Nothing});
        std::array<std::uint8_t, 32> box_key{};
        std::copy(fake.keys.box_public.begin(), fake.keys.box_public.end(), box_key.begin());
        with_client(*fake.server, shut_sending, [&](Stream& stream) -> zelq_common::runtime::Task<void> {
            auto fresh = seal_session_key(box_key);
            CO_ASSERT_TRUE(fresh);
            SealedSessionKey& sealed = *fresh;
            CO_ASSERT_FALSE(all_zero(sealed.session_key));
            auto answered = co_await detail::answer_key_exchange(stream, sealed, box_key, 1, 2000);
            EXPECT_EQ(answered.has_value(), !shut_sending);
            EXPECT_TRUE(all_zero(sealed.session_key)) << "shut: " << shut_sending;
            if (!shut_sending) {
                EXPECT_EQ(co_await ping_pong(stream), "pong ping");
            }
        });
    }
}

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

class ServerKey : public ::testing::Test {
protected:
    ServerKey() {
        platform::Paths paths = saved_;
        paths.home = home_.path();
        platform::set_paths(paths);
    }
    ~ServerKey() override { platform::set_paths(saved_); }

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
    Bytes decoded(32);
    std::size_t length = 0;
    ASSERT_EQ(sodium_base642bin(decoded.data(), decoded.size(), builtin.data(), builtin.size(), nullptr, &length,
                                nullptr, sodium_base64_VARIANT_ORIGINAL),
              0);
    EXPECT_EQ(length, 32u);

    bool asked = false;
    EXPECT_EQ(run(true, {{"key", "from-user-side"}}, &asked), builtin);
    EXPECT_FALSE(asked) << "the local lookup asks nobody";
    EXPECT_EQ(run(false, {}), builtin);
    EXPECT_EQ(run(false, {{"key", ""}}), builtin);
    EXPECT_EQ(run(false, {{"key", "from-user-side"}}), "from-user-side");

    zelq_common::config::set_option("key", "stored-here");
    EXPECT_EQ(run(true, {}), "stored-here");
    EXPECT_EQ(run(false, {}), builtin) << "the user side's map decides";
}

}  // namespace
}  // namespace common
