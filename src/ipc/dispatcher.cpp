/*
 * Turns one decoded IPC message into a read of local state, a change to it or a local action. The
 * message is visited as a variant, and the handler chosen by its type does the work itself or
 * passes it to a helper. For several types an absent value means a query and a present one a
 * write, while others drop a message that already carries its answer. Config messages are looked
 * up by name in a getter and a setter table. Replies pass through one shared step that logs a
 * failed send and returns normally, so handlers carry on as if it had arrived.
 */
#include "src/ipc/dispatcher.hpp"

#include <array>
#include <cctype>
#include <memory>
#include <source_location>
#include <utility>
#include <vector>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sodium.h>

#include "libs/vcodec/src/common/hwcodec.hpp"
#include "libs/zelq_common/src/config.hpp"
#include "libs/zelq_common/src/log.hpp"
#include "libs/zelq_common/src/password_security.hpp"
#include "libs/zelq_common/src/text.hpp"
#include "src/common/nat_type_test.hpp"
#include "src/common/option_helpers.hpp"
#include "src/common/options_change_guard.hpp"
#include "src/common/probe_environment.hpp"
#include "src/common/process_info.hpp"
#include "src/common/rendezvous_latency.hpp"
#include "src/ipc/client_queries.hpp"
#include "src/ipc/local_services.hpp"
#include "src/privacy_mode.hpp"
#include "src/rendezvous_mediator.hpp"
#include "src/server/audio_service.hpp"
#include "src/server/connection.hpp"
#include "src/zelqs_http/sync.hpp"

namespace ipc {

namespace {

namespace config = zelq_common::config;
namespace ps = zelq_common::password_security;

using OptionalText = std::optional<std::string>;

std::string join(const std::vector<std::string>& parts) { return fmt::format("{}", fmt::join(parts, ",")); }

// The whole text is dropped if any part is not valid UTF-8; nothing is repaired or cut.
std::string utf8_or_empty(std::string text) { return zelq_common::text::is_valid_utf8(text) ? text : std::string(); }

std::string_view yes_no(bool value) { return value ? "Y" : "N"; }

// Whether a reply carries key material, whose text and write buffer are wiped after sending.
enum class Secret { no, yes };

// Sends the reply; a failure is only logged (the peer went away or stopped reading). Callers
// pass a named value: g++ 12 can destroy a temporary inside a co_await expression twice.
Task<void> reply(IpcConnection& connection, const Data& value, Secret secret = Secret::no,
                 std::source_location where = std::source_location::current()) {
    // Holds the outcome of whichever send runs, so both paths share the logging below.
    Result<void> sent;
    if (secret == Secret::yes) {
        sent = co_await connection.send_wiped(value);
    } else {
        sent = co_await connection.send(value);
    }
    if (!sent) {
        ZLOG_DEBUG(kLogTarget, "{}", zelq_common::tolerated_error_text(sent.error(), kLogTarget, where));
    }
}

// ---------------------------------------------------------------------------------------
// Config keys

using Getter = OptionalText (*)();

// The getter is a plain function pointer, so the lambdas in the table must stay without captures.
// It returns nullopt for "no value", which is distinct from an empty string.
struct GetEntry {
    std::string_view key;
    Getter get;
};

// The array size must match the number of entries. A spare slot would be value-initialized with an
// empty key and a null getter, and a request for the empty key would then call through null.
const std::array<GetEntry, 13> kConfigGetters = {{
    {"id", [] -> OptionalText { return config::get_id(); }},
    {"salt", [] -> OptionalText { return config::get_salt(); }},
    {"hide_cm",
     [] -> OptionalText {
         if (!zelqs_http::sync::sync_state_flag() && !common::app_name_is_custom()) return std::nullopt;
         return config::can_hide_connection_manager() ? "true" : "false";
     }},
    {"unlock-pin", [] -> OptionalText { return config::get_unlock_pin(); }},
    {"fingerprint",
     [] -> OptionalText {
         if (!config::get_key_confirmed()) return std::nullopt;
         return format_hex(config::get_key_pair().public_key);
     }},
    {"trusted-devices", [] -> OptionalText { return config::get_trusted_devices_json(); }},
    {"voice-call-input", [] -> OptionalText { return server::audio_service::voice_call_input_device(); }},
    {"rendezvous_server",
     [] -> OptionalText {
         return config::get_rendezvous_server() + "," + join(config::get_rendezvous_servers());
     }},
    {"rendezvous_servers", [] -> OptionalText { return join(config::get_rendezvous_servers()); }},
    {"temporary-password", [] -> OptionalText { return ps::temporary_password(); }},
    {"permanent-password-set", [] -> OptionalText { return std::string(yes_no(config::has_permanent_password())); }},
    {"permanent-password-is-preset",
     [] -> OptionalText { return std::string(yes_no(config::uses_preset_password())); }},
    {"permanent-password-storage-and-salt",
     [] -> OptionalText {
         auto [storage, salt] = config::get_permanent_password_storage();
         return storage + "\n" + salt;
     }},
}};

// An unknown key and a getter with nothing to tell both give nullopt, so the peer cannot tell them
// apart from the reply.
OptionalText read_config_key(const std::string& key) {
    for (const auto& entry : kConfigGetters) {
        if (entry.key == key) return entry.get();
    }
    return std::nullopt;
}

using Setter = void (*)(const std::string& value);

struct SetEntry {
    std::string_view key;
    Setter set;
};

// Every key but "permanent-password", which has a reply of its own.
const std::array<SetEntry, 5> kConfigSetters = {{
    {"id",
     [](const std::string& value) {
         // The confirmation is cleared before the new id is stored, so the new id is not paired
         // with the old confirmation. Until the flag is set again, "fingerprint" and ConfirmedKey
         // queries answer without a key.
         config::set_key_confirmed(false);
         config::set_id(value);
     }},
    {"salt", [](const std::string& value) { config::set_salt(value); }},
    {"unlock-pin", [](const std::string& value) { config::set_unlock_pin(value); }},
    {"voice-call-input",
     [](const std::string& value) { server::audio_service::set_voice_call_input_device(value, true); }},
    {"temporary-password", [](const std::string&) { ps::update_temporary_password(); }},
}};

// Only "permanent-password" gets a reply here. The other keys are written silently, and a key
// found in no table is ignored without a log line, so a peer must not wait for an answer to them.
Task<void> write_config_key(IpcConnection& connection, const std::string& key, const std::string& value) {
    if (key == "id" && value.empty()) {
        ZLOG_WARN(kLogTarget, "Ignoring empty id write over IPC");
        co_return;
    }
    if (key == "permanent-password") {
        // Stays false when changes are disabled, so a refused change and a failed one both answer
        // "N".
        bool taken = false;
        if (config::change_permanent_password_disabled()) {
            ZLOG_WARN(kLogTarget, "Changing permanent password is disabled");
        } else {
            taken = config::set_permanent_password(value);
        }
        // The reply carries the key and "Y" or "N" in the value slot, not the password that came
        // in.
        Data reply_value = data::Config{{key, std::string(yes_no(taken))}};
        co_await reply(connection, reply_value);
        if (taken) ZLOG_INFO(kLogTarget, "{} updated", key);
        co_return;
    }
    for (const auto& entry : kConfigSetters) {
        if (entry.key == key) {
            entry.set(value);
            // Only the key is logged, because the value may be a PIN or a salt.
            ZLOG_INFO(kLogTarget, "{} updated", key);
            co_return;
        }
    }
}

// ---------------------------------------------------------------------------------------
// Branches

std::string system_info_text() {
    return fmt::format("log_path: {}, config: {}, username: {}", utf8_or_empty(config::log_path()),
                       utf8_or_empty(config::file_path("")), common::current_user_name());
}

// The records pointer must not be null, since both halves are moved out unchecked; the SyncConfig
// handler calls this only after testing it. The reply is an empty SyncConfig that serves as an
// acknowledgement, sent once both halves have been handed to the configuration.
Task<void> sync_config(IpcConnection& connection, std::unique_ptr<ConfigPair> records) {
    // Released after the reply, and also when this task is dropped with the reply pending.
    auto guard = common::options_change_guard();
    config::set_config(std::move(records->first));
    config::set_config2(std::move(records->second));
    Data reply_value = data::SyncConfig{};
    co_await reply(connection, reply_value);
}

// Starts the network probes when the direct-network state changed from the one seen at the
// start; runs when the scope ends, also when the task is dropped with its reply pending.
class RetestOnExit {
public:
    // The state is read here, so the object has to be created before the setting it watches is
    // changed. Created later, it would compare the new state with itself.
    RetestOnExit() : was_direct_(direct_network_enabled()) {}
    ~RetestOnExit() { common::retest_network_on_mode_change(was_direct_); }
    // Copying is disabled because each copy would run the retest again in its own destructor.
    RetestOnExit(const RetestOnExit&) = delete;
    RetestOnExit& operator=(const RetestOnExit&) = delete;

private:
    bool was_direct_;
};

// The options are taken by value so that they live in the coroutine frame. The guard stays held
// while the reply is pending; after it the retest runs, and then the guard is released.
Task<void> change_options(IpcConnection& connection, config::StringMap options) {
    auto guard = common::options_change_guard();
    // Declared after the guard, so the retest runs before the guard's release.
    const RetestOnExit retest;
    // The privacy mode key has to be taken from the map before the next line moves the map away.
    if (auto key = privacy_mode::privacy_mode_impl_key_of(options)) privacy_mode::switch_privacy_mode_impl(*key);
    config::set_options(std::move(options));
    Data reply_value = data::Options{};
    co_await reply(connection, reply_value);
}

void change_socks(const Socks5Server& socks) {
    const RetestOnExit retest;
    // An empty proxy string means "no proxy" and clears the stored setting instead of saving a
    // blank one.
    config::set_socks(socks.proxy.empty() ? std::nullopt : to_config_socks(socks));
    // The restart follows the store, so the mediator comes up with the new proxy setting already
    // in place. The retest runs last, when the function returns.
    rendezvous_mediator::restart_rendezvous_mediator();
    ZLOG_INFO(kLogTarget, "socks updated");
}

// The uuid is recorded for the peer before its text is returned, so a check that arrives right
// after the reply can already find it.
std::string new_switch_sides_uuid(const std::string& peer_id) {
    const auto uuid = boost::uuids::random_generator()();
    server::connection::insert_switch_sides_uuid(peer_id, uuid);
    return boost::uuids::to_string(uuid);
}

bool check_switch_sides(const data::SwitchSidesUuid& request) {
    const auto uuid = parse_uuid(request.first);
    // Text that is not a UUID counts as a failed check, so the peer gets a negative answer instead
    // of silence.
    if (!uuid) return false;
    // Only an explicit Consume is passed on as such; any other action becomes a plain Check.
    const auto kind = request.action == SwitchSidesUuidAction::Consume ? server::connection::SwitchSidesCheck::Consume
                                                                         : server::connection::SwitchSidesCheck::Check;
    return server::connection::check_switch_sides_uuid(*uuid, kind, request.second);
}

std::uint64_t idle_video_connections() {
    auto& list = server::connection::video_conn_list();
    // The lock is held for the whole walk, so the count matches one state of the list. Records
    // whose flag is set are left out.
    std::lock_guard guard(list.lock);
    std::uint64_t count = 0;
    for (const auto& record : list.value) {
        if (!record.flag) ++count;
    }
    return count;
}

// The pair's second slot holds the verb in a request and the token in the reply. A "get" answers
// with the stored value, a "clear" with an empty one, and any other verb gets no reply.
Task<void> restore_token(IpcConnection& connection, const std::string& key, const std::string& verb) {
    if (verb == "get") {
        Data reply_value = data::WaylandScreencastRestoreToken{{key, get_local_restore_token(key)}};
        co_await reply(connection, reply_value);
    } else if (verb == "clear") {
        set_local_restore_token(key, "");
        Data reply_value = data::WaylandScreencastRestoreToken{{key, ""}};
        co_await reply(connection, reply_value);
    }
}

// Visitor with one overload per handled message type. The non-template overloads win over the
// catch-all template for their own type, so a new type is silently dropped until it gets an
// overload here. Handlers receive the message as a mutable reference and may move its contents
// out.
struct Dispatch {
    IpcConnection& connection;

    Task<void> operator()(data::SystemInfo&) {
        Data reply_value = data::SystemInfo{system_info_text()};
        co_await reply(connection, reply_value);
    }
    Task<void> operator()(data::ClickTime&) {
        Data reply_value = data::ClickTime{server::connection::LAST_CLICK_TIME.load(std::memory_order_acquire)};
        co_await reply(connection, reply_value);
    }
    Task<void> operator()(data::MouseMoveTime&) {
        Data reply_value =
            data::MouseMoveTime{server::connection::LAST_MOUSE_MOVE_TIME.load(std::memory_order_acquire)};
        co_await reply(connection, reply_value);
    }
    Task<void> operator()(data::Close&) { co_await close_sequence(); }
    Task<void> operator()(data::OnlineStatus&) {
        Data reply_value = data::OnlineStatus{std::pair(config::get_online_state(), config::get_key_confirmed())};
        co_await reply(connection, reply_value);
    }
    Task<void> operator()(data::Config& request) {
        auto& [key, value] = request.value;
        // Absent and empty differ: "salt" without a value reads the salt, while "salt" with ""
        // writes an empty one.
        if (!value) {
            // The key is echoed even when nothing was found, so a query is still answered.
            Data reply_value = data::Config{{key, read_config_key(key)}};
            co_await reply(connection, reply_value);
        } else {
            co_await write_config_key(connection, key, *value);
        }
    }
    Task<void> operator()(data::Options& request) {
        if (!request.value) {
            Data reply_value = data::Options{config::get_options()};
            co_await reply(connection, reply_value);
        } else {
            co_await change_options(connection, std::move(*request.value));
        }
    }
    Task<void> operator()(data::NatType&) {
        Data reply_value = data::NatType{config::get_nat_type()};
        co_await reply(connection, reply_value);
    }
    Task<void> operator()(data::ConfirmedKey& request) {
        if (request.value) co_return;
        // Stays without a value when the key is not confirmed, and is sent in that form.
        Data answer = data::ConfirmedKey{};
        // A reference into the answer, not a copy: the key bytes are filled in, sent and later
        // wiped in the same buffer.
        auto& key = std::get<data::ConfirmedKey>(answer).value;
        if (config::get_key_confirmed()) {
            auto pair = config::get_key_pair();
            const auto secret = pair.secret_key.span();
            key = std::pair(ByteVector(secret.begin(), secret.end()), pair.public_key);
        }
        co_await reply(connection, answer, Secret::yes);
        // The message model keeps bytes in plain vectors; the secret half goes once sent.
        if (key) sodium_memzero(key->first.data(), key->first.size());
    }
    Task<void> operator()(data::Socks& request) {
        if (!request.value) {
            Data reply_value = data::Socks{to_message_socks(config::get_socks())};
            co_await reply(connection, reply_value);
        } else {
            // A write gets no reply, unlike an options or config sync write.
            change_socks(*request.value);
        }
    }
    Task<void> operator()(data::SyncConfig& request) {
        if (!request.value) {
            Data reply_value =
                data::SyncConfig{std::make_unique<ConfigPair>(config::get_config(), config::get_config2())};
            co_await reply(connection, reply_value);
        } else {
            co_await sync_config(connection, std::move(request.value));
        }
    }
    Task<void> operator()(data::TestRendezvousServer&) {
        common::probe_environment().start_thread(common::measure_rendezvous_latency, 0);
        co_return;
    }
    Task<void> operator()(data::Deployed&) {
        // The flag is cleared before the restart, so the restarted mediator sees the new state.
        rendezvous_mediator::DEPLOYED_FLAG.store(false, std::memory_order_release);
        rendezvous_mediator::restart_rendezvous_mediator();
        co_return;
    }
    Task<void> operator()(data::SwitchSidesRequest& request) {
        std::string uuid = new_switch_sides_uuid(request.value);
        // The grant call is awaited before the reply, so the requester does not get the uuid ahead
        // of it. The text is moved into the reply only afterwards, because this call still needs
        // it.
        co_await zelqs_http::sync::spawn_register_switch_grant(uuid);
        Data reply_value = data::SwitchSidesRequest{std::move(uuid)};
        co_await reply(connection, reply_value);
    }
    Task<void> operator()(data::SwitchSidesUuid& request) {
        if (request.flag) co_return;
        // The result is written into the request itself, and a copy of that goes back, so the peer
        // also sees the uuid and action it asked about.
        request.flag = check_switch_sides(request);
        Data reply_value = request;
        co_await reply(connection, reply_value);
    }
    Task<void> operator()(data::CheckHwcodec&) {
        vcodec::common::hwcodec::start_hwcodec_probe();
        co_return;
    }
    Task<void> operator()(data::HwCodecConfig& request) {
        if (request.value) {
            vcodec::common::hwcodec::save_hwcodec_config(*request.value);
            co_return;
        }
        Data reply_value = data::HwCodecConfig{hwcodec_config_reply()};
        co_await reply(connection, reply_value);
    }
    Task<void> operator()(data::VideoConnCount& request) {
        if (request.value) co_return;
        Data reply_value = data::VideoConnCount{idle_video_connections()};
        co_await reply(connection, reply_value);
    }
    Task<void> operator()(data::WaylandScreencastRestoreToken& request) {
        co_await restore_token(connection, request.value.first, request.value.second);
    }
    Task<void> operator()(data::RemoveTrustedDevices& request) {
        std::vector<std::vector<std::uint8_t>> hwids;
        for (const auto& id : request.value) hwids.emplace_back(id.view().begin(), id.view().end());
        config::remove_trusted_devices(hwids);
        co_return;
    }
    Task<void> operator()(data::ClearTrustedDevices&) {
        config::set_trusted_devices({});
        co_return;
    }
    Task<void> operator()(data::ControllingSessionCount& request) {
        // Replaces the stored count with the reported one; nothing is added up, so a peer has to
        // send its full total.
        server::connection::CONTROLLING_SESSION_COUNT.store(static_cast<std::size_t>(request.value),
                                                            std::memory_order_release);
        co_return;
    }
    Task<void> operator()(data::SocksWs& request) {
        if (request.value) co_return;
        Data reply_value = data::SocksWs{std::make_unique<SocksWsPair>(to_message_socks(config::get_socks()),
                                                                              config::get_option("allow-websocket"))};
        co_await reply(connection, reply_value);
    }
    Task<void> operator()(data::HasNoActiveConns& request) {
        if (request.value) co_return;
        Data reply_value = data::HasNoActiveConns{server::connection::has_no_active_conns()};
        co_await reply(connection, reply_value);
    }
    Task<void> operator()(data::ControlPermissionsRemoteModify&) {
        Data reply_value =
            data::ControlPermissionsRemoteModify{server::connection::control_permissions_remote_modify()};
        co_await reply(connection, reply_value);
    }
    // Every other variant is dropped without a reply or a log line.
    template <class Other>
    Task<void> operator()(Other&) {
        co_return;
    }
};

class ServiceDispatcher final : public MessageDispatcher {
public:
    Task<void> dispatch_ipc_message(IpcConnection& connection, Data data) override {
        // The ipc:: prefix is needed: the member hides the free function of the same name, and an
        // unqualified call would recurse without end.
        co_await ipc::dispatch_ipc_message(connection, std::move(data));
    }
};

// Gives 0 to 15 for a hex digit in either case, so 'f' and 'F' both give 15, and -1 for any other
// character.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

Task<void> dispatch_ipc_message(IpcConnection& connection, Data data) {
    // The visitor and the message both live in this coroutine's frame. It stays alive until the
    // awaited handler ends, so the references the handler holds remain valid across its
    // suspensions.
    Dispatch dispatch{connection};
    co_await std::visit(dispatch, static_cast<Data::variant&>(data));
}

MessageDispatcher& service_dispatcher() {
    // Created once on first use and deliberately not deleted, so the reference stays valid even
    // while the process shuts down.
    static auto* dispatcher = new ServiceDispatcher();
    return *dispatcher;
}

std::string format_hex(std::span<const std::uint8_t> bytes) {
    std::string digits;
    for (auto b : bytes) digits += fmt::format("{:02x}", b);
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // The space goes in front of digits 4, 8 and so on, so there is none at either end. Bytes
        // 01 02 03 give "0102 03".
        if (i > 0 && i % 4 == 0) out += ' ';
        out += digits[i];
    }
    return out;
}

void set_local_restore_token(const std::string& key, const std::string& value) { config::set_local_option(key, value); }

std::string get_local_restore_token(const std::string& key) { return common::option_with_defaults(key); }

// The accepted spellings are exact (hyphen positions, braces, the URN prefix), which no
// parser at hand checks the same way.
std::optional<boost::uuids::uuid> parse_uuid(std::string_view text) {
    // At most one wrapper is removed. A braced UUID behind the URN prefix keeps its braces, is 38
    // characters long and fails the length test below.
    if (text.starts_with("urn:uuid:")) {
        text.remove_prefix(9);
    } else if (text.starts_with('{') && text.ends_with('}') && text.size() == 38) {
        text = text.substr(1, 36);
    }
    std::string digits;
    if (text.size() == 36) {
        for (std::size_t i = 0; i < text.size(); ++i) {
            const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
            // Rejects both a missing hyphen at these four places and a hyphen anywhere else. What
            // remains is 36 - 4 = 32 characters, the length the byte loop relies on.
            if (hyphen_place != (text[i] == '-')) return std::nullopt;
            if (!hyphen_place) digits += text[i];
        }
    } else if (text.size() == 32) {
        digits = text;
    } else {
        return std::nullopt;
    }
    boost::uuids::uuid uuid{};
    for (std::size_t i = 0; i < 16; ++i) {
        // Two digits make one byte, high half first: "a7" gives 10 * 16 + 7 = 167. Characters that
        // are not hex digits are first caught here, for the hyphenated and the plain form alike.
        const int high = hex_value(digits[2 * i]);
        const int low = hex_value(digits[2 * i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        uuid.data[i] = static_cast<std::uint8_t>(high * 16 + low);
    }
    return uuid;
}

}  // namespace ipc
