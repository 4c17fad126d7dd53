// The message dispatcher over a real socket pair, with the configuration in a temporary home.

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>
#include <sys/stat.h>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/local/connect_pair.hpp>
#include <gtest/gtest.h>

#include "libs/zelq_common/src/config.hpp"
#include "libs/zelq_common/src/password_security.hpp"
#include "libs/zelq_common/src/runtime.hpp"
#include "libs/zelq_common/src/tls.hpp"
#include "libs/zelq_common/testing/log_capture.hpp"
#include "libs/zelq_common/tests/config_fixture.hpp"
#include "libs/platform/testing/fake_processes.hpp"
#include "libs/platform/testing/fake_users.hpp"
#include "src/common/process_info.hpp"
#include "src/ipc/dispatcher.hpp"
#include "src/privacy_mode.hpp"
#include "src/rendezvous_mediator.hpp"
#include "src/server/audio_service.hpp"
#include "src/server/connection.hpp"
#include "tests/probe_test_support.hpp"

namespace {

namespace config = zelq_common::config;
namespace data = ipc::data;
using ipc::Data;
using zelq_common::log::Level;
using zelq_common::testing::LogCapture;

// The log target of the dispatcher, under which its messages are counted.
constexpr std::string_view kTarget = "libquorvane::ipc";

// True once both flags are raised. They stay raised until something clears them, so a test that
// has seen one restart cannot detect a second one this way.
bool mediator_restarted() {
    return rendezvous_mediator::MEDIATOR_RESTART_FLAGS[0].load() && rendezvous_mediator::MEDIATOR_RESTART_FLAGS[1].load();
}

// Holds both ends of a connected socket pair: the dispatcher gets `server`, and the test reads
// replies from `client`. exchange() runs one request through it and tells "no reply" from a reply,
// and the tests then look at the configuration, the restart flags and the log for the effects.
class DispatcherTest : public zelq_common::testing::ConfigHome {
protected:
    DispatcherTest() {
        // The restart an earlier test requested is not this one's.
        for (auto& flag : rendezvous_mediator::MEDIATOR_RESTART_FLAGS) flag.store(false);
        // connect_pair yields two sockets already joined to each other, so no path or listener is
        // needed. They are then moved into the optional members, which lets a test drop one end on
        // its own.
        ipc::UnixSocket a(runtime.context());
        ipc::UnixSocket b(runtime.context());
        boost::asio::local::connect_pair(a, b);
        a.non_blocking(true);
        b.non_blocking(true);
        server.emplace(std::move(a));
        client.emplace(std::move(b));
    }

    // Dispatches `request` and gives the reply the peer received, none when nothing came.
    std::optional<Data> exchange(Data request) {
        // The dispatcher runs to its end before anything is read, so a reply has to fit into the
        // socket's buffer.
        runtime.block_on(ipc::dispatch_ipc_message(*server, std::move(request)));
        // Whatever was sent is already waiting, so a time limit of zero is enough, and a request
        // without a reply costs no waiting.
        auto reply = runtime.block_on(client->next_timeout(0));
        if (!reply) return std::nullopt;
        // Two levels: the outer value is absent when nothing came, the inner one when the bytes do
        // not decode. The second is a failure and not a kind of "no reply".
        EXPECT_TRUE(reply->has_value()) << "a reply that does not decode";
        return std::move(*reply);
    }

    // The probes that an options change starts are only recorded.
    common::testing::ProbeHarness probes;
    // Declared before the two connections, whose sockets belong to its context and so have to be
    // destroyed earlier.
    zelq_common::runtime::Runtime runtime;
    std::optional<ipc::IpcConnection> server;
    std::optional<ipc::IpcConnection> client;
    LogCapture logs;
};

// One request with its surroundings. The members are functions because they have to run inside the
// forked child, against the configuration of that child, and not when the table is built.
struct Case {
    const char* name;
    // Prepares the state. What it logs is cleared before the request is sent.
    std::function<void()> before;
    std::function<Data()> request;
    // Called after the dispatch, so it can compare with values that the request itself created or
    // changed.
    std::function<std::optional<Data>()> reply;  // the expected reply, none for no reply
    // Checks the effects that remain, given the log lines written since the request.
    std::function<void(const LogCapture&)> after;
};

std::optional<Data> no_reply() { return std::nullopt; }
void nothing(const LogCapture&) {}
void nothing_before() {}

// A reply repeats the key it was asked for. An absent value means there is nothing to report; in a
// request, the absent value is what makes it a read instead of a write.
std::optional<Data> config_reply(const std::string& key, std::optional<std::string> value) {
    return Data{data::Config{{key, std::move(value)}}};
}

// Fetches the key pair before marking it confirmed, so the confirmation refers to a pair that
// exists.
void confirm_key() {
    config::get_key_pair();
    config::set_key_confirmed(true);
}

TEST_F(DispatcherTest, RequestsRepliesAndEffects) {
    // For many messages the same type serves as question and answer: without content it asks, and
    // with content it is a write or somebody's answer. Hence the pairs of cases such as
    // "VideoConnCount", answered with 0, and "VideoConnCount with content", which gets no reply.
    // "Restore token get" shows that a read may return another spelling than the stored one: "br"
    // comes back as "pt-br".
    const Case cases[] = {
        {"SystemInfo", nothing_before, [] { return Data{data::SystemInfo{}}; },
         [] {
             // Built from the same functions at run time, since the paths depend on the temporary
             // home and the name on the current user.
             return std::optional<Data>(data::SystemInfo{"log_path: " + config::log_path() +
                                                         ", config: " + config::file_path("") +
                                                         ", username: " + common::current_user_name()});
         },
         nothing},
        {"ClickTime", [] { server::connection::LAST_CLICK_TIME.store(41); }, [] { return Data{data::ClickTime{7}}; },
         [] { return std::optional<Data>(data::ClickTime{41}); }, nothing},
        {"MouseMoveTime", nothing_before, [] { return Data{data::MouseMoveTime{}}; },
         [] { return std::optional<Data>(data::MouseMoveTime{0}); }, nothing},
        {"OnlineStatus", nothing_before, [] { return Data{data::OnlineStatus{}}; },
         [] { return std::optional<Data>(data::OnlineStatus{std::pair<std::int64_t, bool>(0, false)}); }, nothing},
        {"Config get of an unknown key", nothing_before, [] { return Data{data::Config{{"no-such-key", std::nullopt}}}; },
         [] { return config_reply("no-such-key", std::nullopt); }, nothing},
        {"Config set of an unknown key", nothing_before, [] { return Data{data::Config{{"no-such-key", "x"}}}; },
         no_reply, [](const LogCapture& logs) { EXPECT_TRUE(logs.records().empty()); }},
        {"Config empty id", nothing_before, [] { return Data{data::Config{{"id", ""}}}; }, no_reply,
         [](const LogCapture& logs) {
             EXPECT_EQ(logs.count(Level::Warn, kTarget, "Ignoring empty id write over IPC"), 1u);
             // An accepted write logs "updated", so the absence of that word shows that the empty
             // id went no further than the warning.
             EXPECT_FALSE(logs.count_containing("updated"));
         }},
        {"Config id", confirm_key, [] { return Data{data::Config{{"id", "123456789"}}}; }, no_reply,
         [](const LogCapture& logs) {
             EXPECT_EQ(config::get_config().id, "123456789");
             // The set-up confirmed the key. Writing a new id withdraws that confirmation, so this
             // would stay true if the step were lost.
             EXPECT_FALSE(config::get_key_confirmed());
             EXPECT_EQ(logs.count(Level::Info, kTarget, "id updated"), 1u);
         }},
        {"Config get id", [] { config::set_id("555666777"); }, [] { return Data{data::Config{{"id", std::nullopt}}}; },
         [] { return config_reply("id", "555666777"); }, nothing},
        {"Config unlock-pin", nothing_before, [] { return Data{data::Config{{"unlock-pin", "2468"}}}; }, no_reply,
         [](const LogCapture& logs) {
             // This write gets no reply, so its effect is read from the configuration.
             EXPECT_EQ(config::get_unlock_pin(), "2468");
             EXPECT_EQ(logs.count(Level::Info, kTarget, "unlock-pin updated"), 1u);
         }},
        {"Config voice-call-input", nothing_before, [] { return Data{data::Config{{"voice-call-input", "Headset"}}}; },
         no_reply,
         [](const LogCapture& logs) {
             // The device is kept by the audio service, so the effect is looked up there.
             EXPECT_EQ(server::audio_service::voice_call_input_device(), "Headset");
             EXPECT_EQ(logs.count(Level::Info, kTarget, "voice-call-input updated"), 1u);
         }},
        {"Config get voice-call-input", nothing_before,
         [] { return Data{data::Config{{"voice-call-input", std::nullopt}}}; },
         [] { return config_reply("voice-call-input", std::nullopt); }, nothing},
        {"Config hide_cm with the stock name", nothing_before, [] { return Data{data::Config{{"hide_cm", std::nullopt}}}; },
         [] { return config_reply("hide_cm", std::nullopt); }, nothing},
        {"Config hide_cm with a custom name", [] { config::APP_NAME->set("Acme"); },
         [] { return Data{data::Config{{"hide_cm", std::nullopt}}}; }, [] { return config_reply("hide_cm", "false"); },
         nothing},
        {"Config fingerprint unconfirmed", nothing_before, [] { return Data{data::Config{{"fingerprint", std::nullopt}}}; },
         [] { return config_reply("fingerprint", std::nullopt); }, nothing},
        {"Config fingerprint confirmed", confirm_key, [] { return Data{data::Config{{"fingerprint", std::nullopt}}}; },
         [] { return config_reply("fingerprint", ipc::format_hex(config::get_key_pair().public_key)); }, nothing},
        {"Config rendezvous_servers",
         [] { config::set_option("custom-rendezvous-server", "rs.example.test"); },
         [] { return Data{data::Config{{"rendezvous_servers", std::nullopt}}}; },
         [] { return config_reply("rendezvous_servers", "rs.example.test"); }, nothing},
        {"Config rendezvous_server",
         [] { config::set_option("custom-rendezvous-server", "rs.example.test"); },
         [] { return Data{data::Config{{"rendezvous_server", std::nullopt}}}; },
         [] { return config_reply("rendezvous_server", "rs.example.test:21116,rs.example.test"); }, nothing},
        {"Config temporary-password", nothing_before, [] { return Data{data::Config{{"temporary-password", "mine"}}}; },
         no_reply,
         [](const LogCapture& logs) {
             // The value sent is not adopted. The write only asks for a new temporary password,
             // which must therefore differ from "mine" and not be empty.
             EXPECT_NE(zelq_common::password_security::temporary_password(), "mine");
             EXPECT_FALSE(zelq_common::password_security::temporary_password().empty());
             EXPECT_EQ(logs.count(Level::Info, kTarget, "temporary-password updated"), 1u);
         }},
        {"Config permanent-password disabled",
         [] { config::LOCKED_SETTINGS->insert("disable-change-permanent-password", "Y"); },
         [] { return Data{data::Config{{"permanent-password", "Secret-1"}}}; },
         [] { return config_reply("permanent-password", "N"); },
         [](const LogCapture& logs) {
             // Unlike most writes, this one is answered, with "N" for refused and "Y" for
             // accepted, so the sender learns the outcome. A refusal leaves no password behind.
             EXPECT_EQ(logs.count(Level::Warn, kTarget, "Changing permanent password is disabled"), 1u);
             EXPECT_FALSE(logs.count_containing("updated"));
             EXPECT_FALSE(config::has_permanent_password());
         }},
        {"Config permanent-password", nothing_before, [] { return Data{data::Config{{"permanent-password", "Secret-1"}}}; },
         [] { return config_reply("permanent-password", "Y"); },
         [](const LogCapture& logs) {
             EXPECT_EQ(logs.count(Level::Info, kTarget, "permanent-password updated"), 1u);
             EXPECT_TRUE(config::has_permanent_password());
         }},
        {"Config salt", nothing_before, [] { return Data{data::Config{{"salt", "pushedsalt"}}}; }, no_reply,
         [](const LogCapture& logs) {
             EXPECT_EQ(config::get_salt(), "pushedsalt");
             EXPECT_EQ(logs.count(Level::Info, kTarget, "salt updated"), 1u);
         }},
        {"Config get salt", [] { config::set_salt("storedsalt"); }, [] { return Data{data::Config{{"salt", std::nullopt}}}; },
         [] { return config_reply("salt", "storedsalt"); }, nothing},
        {"Config get salt creates one", nothing_before, [] { return Data{data::Config{{"salt", std::nullopt}}}; },
         [] {
             // Reading the salt creates one if there is none. As this runs after the dispatch, the
             // configuration already holds the salt that was sent, and the two can be compared.
             EXPECT_FALSE(config::get_config().salt.empty());
             return config_reply("salt", config::get_config().salt);
         },
         nothing},
        {"Config get unlock-pin", [] { config::set_unlock_pin("1357"); },
         [] { return Data{data::Config{{"unlock-pin", std::nullopt}}}; }, [] { return config_reply("unlock-pin", "1357"); },
         nothing},
        {"Config get trusted-devices", nothing_before,
         [] { return Data{data::Config{{"trusted-devices", std::nullopt}}}; },
         [] { return config_reply("trusted-devices", config::get_trusted_devices_json()); }, nothing},
        {"Config get temporary-password", nothing_before,
         [] { return Data{data::Config{{"temporary-password", std::nullopt}}}; },
         [] { return config_reply("temporary-password", zelq_common::password_security::temporary_password()); },
         nothing},
        {"Config get permanent-password-storage-and-salt", [] { config::set_permanent_password("Secret-1"); },
         [] { return Data{data::Config{{"permanent-password-storage-and-salt", std::nullopt}}}; },
         [] {
             // Both parts travel in a single string, the stored password first, then a line break,
             // then the salt. The check that the first part is not empty keeps the comparison from
             // passing on nothing.
             auto [storage, salt] = config::get_permanent_password_storage();
             EXPECT_FALSE(storage.empty());
             return config_reply("permanent-password-storage-and-salt", storage + "\n" + salt);
         },
         nothing},
        {"Config permanent-password-is-preset", nothing_before,
         [] { return Data{data::Config{{"permanent-password-is-preset", std::nullopt}}}; },
         [] { return config_reply("permanent-password-is-preset", "N"); }, nothing},
        {"TestRendezvousServer", nothing_before, [] { return Data{data::TestRendezvousServer{}}; }, no_reply,
         [](const LogCapture& logs) { EXPECT_TRUE(logs.records().empty()); }},
        {"Config permanent-password-set", nothing_before,
         [] { return Data{data::Config{{"permanent-password-set", std::nullopt}}}; },
         [] { return config_reply("permanent-password-set", "N"); }, nothing},
        {"Options get", [] { config::set_option("stop-service", "Y"); }, [] { return Data{data::Options{}}; },
         [] { return std::optional<Data>(data::Options{config::get_options()}); }, nothing},
        {"Options set", nothing_before,
         [] { return Data{data::Options{config::StringMap{{"allow-websocket", "Y"}, {"x", "1"}}}}; },
         [] { return std::optional<Data>(data::Options{}); },
         [](const LogCapture&) {
             // The map is stored as sent, including "x", a key with no special meaning here. The
             // sender gets an Options message without content as its acknowledgement, and the
             // mediator is restarted.
             EXPECT_EQ(config::get_config2().options, (config::StringMap{{"allow-websocket", "Y"}, {"x", "1"}}));
             EXPECT_TRUE(mediator_restarted());
         }},
        {"NatType", [] { config::set_nat_type(2); }, [] { return Data{data::NatType{}}; },
         [] { return std::optional<Data>(data::NatType{2}); }, nothing},
        {"ConfirmedKey unconfirmed", nothing_before, [] { return Data{data::ConfirmedKey{}}; },
         [] { return std::optional<Data>(data::ConfirmedKey{}); }, nothing},
        {"ConfirmedKey confirmed", confirm_key, [] { return Data{data::ConfirmedKey{}}; },
         [] {
             // The secret key is exposed as a span, so its bytes are copied into the vector type
             // that the message carries.
             auto pair = config::get_key_pair();
             auto secret = pair.secret_key.span();
             return std::optional<Data>(
                 data::ConfirmedKey{std::pair(ipc::ByteVector(secret.begin(), secret.end()), pair.public_key)});
         },
         nothing},
        {"ConfirmedKey with content", nothing_before,
         [] { return Data{data::ConfirmedKey{std::pair(ipc::ByteVector{1}, ipc::ByteVector{2})}}; }, no_reply, nothing},
        {"Socks get", [] { config::set_socks(config::Socks5Server{"socks5://127.0.0.1:1080", "u", "p"}); },
         [] { return Data{data::Socks{}}; },
         [] { return std::optional<Data>(data::Socks{ipc::Socks5Server{"socks5://127.0.0.1:1080", "u", "p"}}); },
         nothing},
        {"Socks set", nothing_before,
         [] { return Data{data::Socks{ipc::Socks5Server{"http://127.0.0.1:3128", "", ""}}}; }, no_reply,
         [](const LogCapture& logs) {
             EXPECT_EQ(config::get_socks(), (config::Socks5Server{"http://127.0.0.1:3128", "", ""}));
             // Storing a proxy also restarts the mediator, which logs under its own target.
             EXPECT_EQ(logs.count(Level::Info, "libquorvane::rendezvous_mediator", "server restart"), 1u);
             EXPECT_EQ(logs.count(Level::Info, kTarget, "socks updated"), 1u);
         }},
        {"Socks with an empty proxy clears", [] { config::set_socks(config::Socks5Server{"socks5://127.0.0.1:1080", "", ""}); },
         [] { return Data{data::Socks{ipc::Socks5Server{"", "u", "p"}}}; }, no_reply,
         [](const LogCapture& logs) {
             // An empty proxy address means removal, even though a user name and a password come
             // with it.
             EXPECT_EQ(config::get_socks(), std::nullopt);
             EXPECT_TRUE(mediator_restarted());
             EXPECT_EQ(logs.count(Level::Info, kTarget, "socks updated"), 1u);
         }},
        {"Deployed", [] { rendezvous_mediator::DEPLOYED_FLAG.store(true); }, [] { return Data{data::Deployed{}}; },
         no_reply,
         [](const LogCapture&) {
             // The set-up raised the flag. The message lowers it and asks for a restart, without a
             // reply.
             EXPECT_FALSE(rendezvous_mediator::DEPLOYED_FLAG.load());
             EXPECT_TRUE(mediator_restarted());
         }},
        {"SwitchSidesUuid unparsable", nothing_before,
         [] { return Data{data::SwitchSidesUuid{"not-a-uuid", "peer", ipc::SwitchSidesUuidAction::Check, std::nullopt}}; },
         [] {
             // A text that is no UUID is answered with false rather than silence, so the asking
             // side need not wait for a time limit. A message that already carries a result counts
             // as an answer and gets no reply, as the next case shows.
             return std::optional<Data>(data::SwitchSidesUuid{"not-a-uuid", "peer", ipc::SwitchSidesUuidAction::Check, false});
         },
         nothing},
        {"SwitchSidesUuid with a result", nothing_before,
         [] { return Data{data::SwitchSidesUuid{"x", "peer", ipc::SwitchSidesUuidAction::Consume, true}}; }, no_reply,
         nothing},
        {"VideoConnCount", nothing_before, [] { return Data{data::VideoConnCount{}}; },
         [] { return std::optional<Data>(data::VideoConnCount{0}); }, nothing},
        {"VideoConnCount with content", nothing_before, [] { return Data{data::VideoConnCount{3}}; }, no_reply, nothing},
        {"Restore token get", [] { config::set_local_option("lang", "br"); },
         [] { return Data{data::WaylandScreencastRestoreToken{{"lang", "get"}}}; },
         [] { return std::optional<Data>(data::WaylandScreencastRestoreToken{{"lang", "pt-br"}}); }, nothing},
        {"Restore token clear", [] { config::set_local_option("token-key", "abc"); },
         [] { return Data{data::WaylandScreencastRestoreToken{{"token-key", "clear"}}}; },
         [] { return std::optional<Data>(data::WaylandScreencastRestoreToken{{"token-key", ""}}); },
         [](const LogCapture&) { EXPECT_EQ(config::get_local_option("token-key"), ""); }},
        {"Restore token other verb", [] { config::set_local_option("token-key", "abc"); },
         [] { return Data{data::WaylandScreencastRestoreToken{{"token-key", "set"}}}; }, no_reply,
         [](const LogCapture&) { EXPECT_EQ(config::get_local_option("token-key"), "abc"); }},
        {"InstallOption", nothing_before, [] { return Data{data::InstallOption{}}; }, no_reply, nothing},
        {"ControllingSessionCount", nothing_before, [] { return Data{data::ControllingSessionCount{3}}; }, no_reply,
         [](const LogCapture&) { EXPECT_FALSE(server::connection::has_no_active_conns()); }},
        {"HasNoActiveConns", nothing_before, [] { return Data{data::HasNoActiveConns{}}; },
         [] { return std::optional<Data>(data::HasNoActiveConns{true}); }, nothing},
        {"HasNoActiveConns after a count", [] { server::connection::CONTROLLING_SESSION_COUNT.store(1); },
         [] { return Data{data::HasNoActiveConns{}}; },
         [] { return std::optional<Data>(data::HasNoActiveConns{false}); }, nothing},
        {"HasNoActiveConns with content", nothing_before, [] { return Data{data::HasNoActiveConns{true}}; }, no_reply,
         nothing},
        {"SocksWs", [] { config::set_option("allow-websocket", "Y"); }, [] { return Data{data::SocksWs{}}; },
         [] {
             // No proxy is configured, so the first half is absent while the second still reports
             // the option.
             return std::optional<Data>(
                 data::SocksWs{std::make_unique<ipc::SocksWsPair>(std::nullopt, std::string("Y"))});
         },
         nothing},
        {"SocksWs with content", nothing_before,
         [] { return Data{data::SocksWs{std::make_unique<ipc::SocksWsPair>(std::nullopt, std::string("N"))}}; },
         no_reply, nothing},
        {"ControlPermissionsRemoteModify", nothing_before, [] { return Data{data::ControlPermissionsRemoteModify{true}}; },
         [] { return std::optional<Data>(data::ControlPermissionsRemoteModify{}); }, nothing},
        {"Ignored Test", nothing_before, [] { return Data{data::Test{}}; }, no_reply,
         [](const LogCapture& logs) { EXPECT_TRUE(logs.records().empty()); }},
        {"Ignored ChatMessage", nothing_before, [] { return Data{data::ChatMessage{"hi"}}; }, no_reply,
         [](const LogCapture& logs) { EXPECT_TRUE(logs.records().empty()); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts from a fresh process state, as its own test would.
        const int status = zelq_common::testing::run_in_child([&] {
            // As in any child of a fork, Asio has to rebuild its event loop's descriptors before
            // the runtime is used again.
            runtime.context().notify_fork(boost::asio::execution_context::fork_child);
            // The fork separates memory but not files, so each case also gets its own home;
            // otherwise the records written by one case would be read by the next.
            platform::testing::TempDir own_home;
            auto paths = platform::paths();
            paths.home = own_home.path();
            platform::set_paths(paths);
            c.before();
            // Set-up such as storing options may log, and several cases expect exactly one record
            // or none at all.
            logs.clear();
            auto reply = exchange(c.request());
            // Evaluated after exchange(), which the case for a newly created salt depends on.
            auto expected = c.reply();
            EXPECT_EQ(reply.has_value(), expected.has_value());
            // A mismatch in presence has already been reported above; this only avoids reading an
            // absent value.
            if (reply && expected) {
                EXPECT_EQ(*reply, *expected) << ipc::encode_data(*reply) << " vs " << ipc::encode_data(*expected);
            }
            c.after(logs);
            // The expectations fail inside the child, where the parent cannot see them, so the
            // exit status carries the result.
            return ::testing::Test::HasFailure() ? 1 : 0;
        });
        EXPECT_EQ(status, 0);
    }
}

TEST_F(DispatcherTest, SyncConfigReadAndPush) {
    // Without content the message asks for both records, and the reply holds them as a pair.
    auto read = exchange(data::SyncConfig{});
    ASSERT_TRUE(read);
    const auto& records = std::get<data::SyncConfig>(*read).value;
    ASSERT_TRUE(records);
    EXPECT_EQ(records->first, config::get_config());
    EXPECT_EQ(records->second, config::get_config2());

    auto pushed = std::make_unique<ipc::ConfigPair>(config::get_config(), config::get_config2());
    pushed->first.salt = "pushedsalt";
    pushed->second.unlock_pin = "1357";
    pushed->second.options["allow-websocket"] = "Y";
    // Copied before the pair is moved into the message, because `pushed` is empty afterwards.
    auto expected = *pushed;
    auto reply = exchange(data::SyncConfig{std::move(pushed)});
    ASSERT_TRUE(reply);
    // A push is acknowledged by the same message without content, which is how the sender tells
    // that it was handled.
    EXPECT_EQ(*reply, Data{data::SyncConfig{}});
    EXPECT_EQ(config::get_config(), expected.first);
    EXPECT_EQ(config::get_config2(), expected.second);
    EXPECT_TRUE(mediator_restarted());
    // Both files were written.
    EXPECT_EQ(string_at(document(""), "salt"), "pushedsalt");
    // Checks only that the field reached the file, not its text. "<absent>" is what the lookup
    // gives for a missing field.
    EXPECT_NE(string_at(document("2"), "unlock_pin"), "<absent>");
}

TEST_F(DispatcherTest, SyncConfigClearsTheTlsCachesOnlyForTheInsecureFallback) {
    namespace tls = zelq_common::tls;
    // Puts an entry in the cache that the two pushes below keep and then remove.
    tls::upsert_tls_cache("https://api.example.test/v1", tls::TlsType::PortableTls, false);

    // Sends the current records with one more option switched on, so the chosen key is the only
    // difference from what is stored. The second push still contains "disable-udp" from the first.
    auto push = [&](std::string_view key) {
        auto pair = std::make_unique<ipc::ConfigPair>(config::get_config(), config::get_config2());
        pair->second.options[std::string(key)] = "Y";
        return exchange(data::SyncConfig{std::move(pair)});
    };
    ASSERT_TRUE(push("disable-udp"));
    EXPECT_TRUE(mediator_restarted());
    // A push that changes another option restarts the mediator but leaves what was learned about
    // TLS alone.
    EXPECT_EQ(tls::get_cached_tls_type("https://api.example.test/v1"), tls::TlsType::PortableTls);

    ASSERT_TRUE(push("allow-insecure-tls-fallback"));
    // A change of the insecure fallback makes earlier results invalid, so the cached entry has to
    // be gone.
    EXPECT_EQ(tls::get_cached_tls_type("https://api.example.test/v1"), std::nullopt);
}

TEST_F(DispatcherTest, GuardReleasesWhenTheReplyCannotBeSent) {
    // Closes the other end, so sending the acknowledgement fails.
    client.reset();
    auto pair = std::make_unique<ipc::ConfigPair>(config::get_config(), config::get_config2());
    pair->second.options["stop-service"] = "Y";
    runtime.block_on(ipc::dispatch_ipc_message(*server, data::SyncConfig{std::move(pair)}));
    // The records are stored before the reply is attempted, so the failed send does not undo them,
    // and the restart they call for still happens.
    EXPECT_EQ(config::get_option("stop-service"), "Y");
    EXPECT_TRUE(mediator_restarted());
    // The send error is logged once, with the dispatcher's own source position in the text.
    EXPECT_EQ(logs.count_containing(", libquorvane::ipc:src/ipc/dispatcher.cpp:"), 1u);
}

TEST_F(DispatcherTest, GuardReleasesWhenTheTaskIsAbandoned) {
    // Fill the socket so the reply has to wait, then drop the runtime with the task pending.
    const std::vector<char> block(65536, 'x');
    auto pair = std::make_unique<ipc::ConfigPair>(config::get_config(), config::get_config2());
    pair->second.options["allow-websocket"] = "Y";
    {
        // A separate runtime, so it can be destroyed in the middle of the test while the dispatch
        // is still waiting.
        zelq_common::runtime::Runtime other;
        ipc::UnixSocket a(other.context());
        ipc::UnixSocket b(other.context());
        boost::asio::local::connect_pair(a, b);
        a.non_blocking(true);
        // Writes until the buffer is full. The socket does not block, so the next write fails and
        // ends the loop, and from then on a reply has to wait because nobody reads from `b`.
        while (::write(a.native_handle(), block.data(), block.size()) > 0) {
        }
        auto connection = std::make_shared<ipc::IpcConnection>(std::move(a));
        // The connection is passed as a shared pointer and the message by value, so both live in
        // the coroutine's frame for as long as the task is suspended. The lambda captures nothing,
        // as it is gone before the task runs.
        other.spawn([](std::shared_ptr<ipc::IpcConnection> c, Data d) -> zelq_common::runtime::Task<void> {
            co_await ipc::dispatch_ipc_message(*c, std::move(d));
        }(connection, data::SyncConfig{std::move(pair)}));
        // Runs what is ready and returns without waiting: the dispatch gets as far as sending its
        // reply and is suspended there. A blocking run would never come back.
        other.context().poll();
        EXPECT_EQ(config::get_option("allow-websocket"), "Y");
        // The new records are in place but the restart is still to come, since it is tied to the
        // end of the dispatch and not to the storing.
        EXPECT_FALSE(mediator_restarted());
    }
    // Leaving the block destroys the runtime and with it the suspended task. Destroying the task's
    // locals releases the guard, and that requests the restart although the reply never went out.
    EXPECT_TRUE(mediator_restarted());
}

TEST_F(DispatcherTest, SwitchSidesRequestIssuesAUuid) {
    auto reply = exchange(data::SwitchSidesRequest{"peer-1"});
    ASSERT_TRUE(reply);
    const auto& text = std::get<data::SwitchSidesRequest>(*reply).value;
    // 32 hexadecimal digits and four dashes make 36 characters.
    ASSERT_EQ(text.size(), 36u);
    // Compares the text with a lower-case copy of itself, which fails if it holds an upper-case
    // digit.
    EXPECT_EQ(text, [&] {
        std::string lower = text;
        for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        return lower;
    }());
    auto& issued = server::connection::issued_switch_sides_uuids();
    // The map is shared by the process, so it is read under its lock.
    std::lock_guard guard(issued.lock);
    ASSERT_EQ(issued.value.count("peer-1"), 1u);
    // The UUID is remembered under the peer's id, and the text sent has to parse back to the same
    // value.
    EXPECT_EQ(ipc::parse_uuid(text), issued.value.at("peer-1").uuid);
}

TEST_F(DispatcherTest, SwitchSidesUuidChecksTheMapToCheck) {
    const auto uuid = *ipc::parse_uuid("67e55044-10b1-426f-9247-bb680e5fe0c8");
    {
        // The inner block gives the lock back before the requests below, because the dispatcher
        // reads the same map on this thread.
        auto& map = server::connection::switch_sides_uuids_to_check();
        std::lock_guard guard(map.lock);
        map.value["peer"] = {platform::MonotonicClock::now(), uuid, false};
    }
    // Returns the flag from the reply, or nothing when no reply came, so a missing answer is not
    // mistaken for false.
    auto ask = [&](std::string text, ipc::SwitchSidesUuidAction action) {
        auto reply = exchange(data::SwitchSidesUuid{text, "peer", action, std::nullopt});
        return reply ? std::get<data::SwitchSidesUuid>(*reply).flag : std::nullopt;
    };
    // The order matters: Check leaves the entry usable, Consume uses it up, and the last Check
    // therefore gets false. Each request uses another spelling of the same UUID, so the comparison
    // is by value and not by text.
    EXPECT_EQ(ask("{67E55044-10B1-426F-9247-BB680E5FE0C8}", ipc::SwitchSidesUuidAction::Check), true);
    EXPECT_EQ(ask("urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8", ipc::SwitchSidesUuidAction::Consume), true);
    EXPECT_EQ(ask("67e5504410b1426f9247bb680e5fe0c8", ipc::SwitchSidesUuidAction::Check), false);
}

TEST_F(DispatcherTest, SystemInfoNamesAnUnreadableUserUnknown) {
    // Replaces the user lookup with one that knows no users, so the name cannot be found. The
    // reply must still come, with "unknown" in its place.
    platform::testing::FakeUsers users({});
    const auto reply = exchange(data::SystemInfo{});
    ASSERT_TRUE(reply && std::holds_alternative<data::SystemInfo>(*reply));
    const auto& text = std::get<data::SystemInfo>(*reply).value;
    ASSERT_TRUE(text.has_value());
    EXPECT_TRUE(text->ends_with(", username: unknown")) << *text;
}

TEST_F(DispatcherTest, TrustedDevicesRemoveAndClear) {
    const std::int64_t now = config::unix_millis(platform::real_clock());
    // Two devices that differ in id and in every text, so the remaining one can be told by its id
    // "b".
    config::set_trusted_devices({{{1, 2}, now, "a", "A", "mac"}, {{3, 4}, now, "b", "B", "mac"}});
    // Devices are matched by the bytes of their hardware id, here 1 and 2. Neither of these
    // requests is answered, so the effect shows in the list alone.
    EXPECT_FALSE(exchange(data::RemoveTrustedDevices{{ipc::Bytes{1, 2}}}));
    ASSERT_EQ(config::get_trusted_devices().size(), 1u);
    EXPECT_EQ(config::get_trusted_devices()[0].id, "b");
    EXPECT_FALSE(exchange(data::ClearTrustedDevices{}));
    EXPECT_TRUE(config::get_trusted_devices().empty());
}

// The probe's child is a script in the executable's place; the configuration is the process's.
TEST_F(DispatcherTest, HardwareCodecConfigurationAndProbe) {
    platform::testing::FakeProcesses processes;
    const std::string starts = home.join("starts");
    const std::string script = home.join("service");
    // Adds one line with its arguments for each start, so the number of lines is the number of
    // starts and their text shows how it was called.
    zelq_common::testing::write_text(script, "#!/bin/sh\necho \"$@\" >> '" + starts + "'\n");
    ::chmod(script.c_str(), 0755);
    processes.set_current_executable(script);
    // A file that does not exist yet counts as no start.
    auto started = [&] {
        const auto text = zelq_common::testing::read_text(starts);
        return text ? static_cast<std::size_t>(std::count(text->begin(), text->end(), '\n')) : 0u;
    };

    // With nothing stored the reply has no content, which differs from the empty configuration
    // seen further down.
    EXPECT_EQ(exchange(data::HwCodecConfig{}), Data{data::HwCodecConfig{std::nullopt}});
    EXPECT_FALSE(exchange(data::CheckHwcodec{}));
    EXPECT_FALSE(exchange(data::CheckHwcodec{}));
    // The probe looks at its child after a second; nothing here times it.
    for (int i = 0; i < 3000 && logs.count_containing("Check hwcodec config, exit with: ") == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Two requests were sent, yet the child ran once. This is read after the log line about its
    // exit, when the script has surely written its line.
    EXPECT_EQ(started(), 1u);
    EXPECT_EQ(zelq_common::testing::read_text(starts), "--check-hwcodec-config\n");

    // The text is parsed and written out anew, not kept as sent: the unknown member "x" is dropped
    // and the two missing lists are filled in as empty.
    EXPECT_FALSE(exchange(data::HwCodecConfig{R"({"x":[1],"signature":9})"}));
    EXPECT_EQ(exchange(data::HwCodecConfig{}),
              Data{data::HwCodecConfig{R"({"signature":9,"ram_encode":[],"ram_decode":[]})"}});
    // The file holds the same content as the reply, but indented over several lines.
    EXPECT_EQ(string_at(document("_hwcodec"), "config"),
              "{\n  \"signature\": 9,\n  \"ram_encode\": [],\n  \"ram_decode\": []\n}");
    // A text that cannot be parsed does not keep the old configuration. It is replaced by the
    // default one, so the signature falls from 9 to 0.
    EXPECT_FALSE(exchange(data::HwCodecConfig{"not a configuration"}));
    EXPECT_EQ(exchange(data::HwCodecConfig{}),
              Data{data::HwCodecConfig{R"({"signature":0,"ram_encode":[],"ram_decode":[]})"}});
    // A later request in the same process starts no further child, even after the configuration
    // has changed.
    EXPECT_FALSE(exchange(data::CheckHwcodec{}));
    EXPECT_EQ(started(), 1u);
}

TEST_F(DispatcherTest, AnOptionsMapSwitchesThePrivacyModeImplementationBeforeItIsStored) {
    std::vector<std::string> seen_at_switch;
    // Registers an implementation whose creator notes the stored option at the moment it is
    // called, which is the only point where the order of switching and storing can be observed. It
    // builds the regular class under the test's key.
    privacy_mode::process_registry().insert_creator(
        "test_impl", [&](const std::string& key) -> std::unique_ptr<privacy_mode::PrivacyModeImpl> {
            seen_at_switch.push_back(config::get_option("privacy-mode-impl-key"));
            return std::make_unique<privacy_mode::MacPrivacyMode>(key);
        });
    // The implementation is only lent to the callback, so its key is copied out.
    auto current_key = [] {
        std::string key;
        privacy_mode::process_registry().with_current([&](privacy_mode::PrivacyModeImpl* impl) { key = impl->impl_key(); });
        return key;
    };
    EXPECT_EQ(exchange(data::Options{config::StringMap{{"privacy-mode-impl-key", "test_impl"}}}),
              Data{data::Options{std::nullopt}});
    EXPECT_EQ(current_key(), "test_impl");
    // The creator saw the old, unset value, so the switch came first and the map was stored
    // afterwards.
    EXPECT_EQ(seen_at_switch, (std::vector<std::string>{""})) << "switched before the map was stored";
    EXPECT_EQ(config::get_option("privacy-mode-impl-key"), "test_impl");

    // A key that nobody registered leaves the current implementation in place.
    exchange(data::Options{config::StringMap{{"privacy-mode-impl-key", "no_such_impl"}}});
    EXPECT_EQ(current_key(), "test_impl");
    // Switches back to the built-in implementation, so the process-wide registry does not stay on
    // the one from this test.
    exchange(data::Options{config::StringMap{{"privacy-mode-impl-key", std::string(privacy_mode::kMacImplKey)}}});
    EXPECT_EQ(current_key(), privacy_mode::kMacImplKey);
    // Neither the unknown key nor the way back called the test's creator again.
    EXPECT_EQ(seen_at_switch.size(), 1u);
}

TEST(DispatcherHelpers, FormatHex) {
    EXPECT_EQ(ipc::format_hex({}), "");
    const std::vector<std::uint8_t> five{0x0a, 0x1b, 0x2c, 0x3d, 0x4e};
    // A space follows every second byte, and an odd byte at the end forms a group of its own.
    EXPECT_EQ(ipc::format_hex(five), "0a1b 2c3d 4e");
    const std::vector<std::uint8_t> key(32, 0xff);
    // 32 bytes give 64 digits in 16 groups with 15 spaces between them, 79 characters in all and
    // none at the end.
    EXPECT_EQ(ipc::format_hex(key).size(), 79u);
}

TEST(DispatcherHelpers, ParseUuid) {
    const char* canonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";
    struct Case {
        const char* text;
        bool parses;
    };
    // Accepted are the dashed form in either case, the plain 32 digits, and the dashed form in
    // braces or after "urn:uuid:". Refused are a digit too few or too many, a dash in the wrong
    // place although the length is 36, braces around the undashed form, and a letter that is no
    // hexadecimal digit.
    const Case cases[] = {
        {"67e55044-10b1-426f-9247-bb680e5fe0c8", true},
        {"67E55044-10B1-426F-9247-BB680E5FE0C8", true},
        {"67e5504410b1426f9247bb680e5fe0c8", true},
        {"{67e55044-10b1-426f-9247-bb680e5fe0c8}", true},
        {"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8", true},
        {"67e55044-10b1-426f-9247-bb680e5fe0c", false},
        {"67e55044-10b1-426f-9247-bb680e5fe0c8a", false},
        {"67e5504410b1-426f-9247-bb680e5fe0c8-", false},
        {"{67e5504410b1426f9247bb680e5fe0c8}", false},
        {"67e55044-10b1-426f-9247-bb680e5fe0cg", false},
        {"", false},
    };
    for (const auto& c : cases) {
        auto parsed = ipc::parse_uuid(c.text);
        EXPECT_EQ(parsed.has_value(), c.parses) << c.text;
        if (parsed) {
            // Every accepted spelling has to give the same value, not merely parse.
            EXPECT_EQ(*parsed, *ipc::parse_uuid(canonical)) << c.text;
        }
    }
}

}  // namespace
