#include "src/ipc/client_queries.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "libs/platform/peer_credentials.hpp"
#include "libs/platform/users.hpp"
#include "src/ipc/client.hpp"
#include "src/ipc/data.hpp"

namespace ipc {

namespace {

namespace config = zelq_common::config;
using zelq_common::runtime::Task;

constexpr std::uint64_t kConnectTimeoutMs = 1000;
constexpr std::uint64_t kReplyTimeoutMs = 1000;

// The user's main channel lives in a directory under the shared temporary directory, where
// anyone could have created it first. Only a directory that is no link, belongs to this user
// and is writable by nobody else can hold a socket this user's own process made.
bool channel_directory_is_trusted(uid_t uid) {
    const auto directory = config::ipc_directory(uid, "");
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st{};
    const bool trusted = ::fstat(fd, &st) == 0 && st.st_uid == uid && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
    ::close(fd);
    return trusted;
}

// One question and its reply, from a peer of this very user only; none on any failure.
Task<std::optional<Data>> ask_user_process(Data question) {
    const uid_t uid = platform::effective_uid();
    if (!channel_directory_is_trusted(uid)) co_return std::nullopt;
    auto connection = co_await connect(kConnectTimeoutMs, "");
    if (!connection) co_return std::nullopt;
    if (platform::peer_uid(connection->native_handle()) != uid) co_return std::nullopt;
    if (!co_await connection->send(question)) co_return std::nullopt;
    auto reply = co_await connection->next_timeout(kReplyTimeoutMs);
    if (!reply || !*reply) co_return std::nullopt;
    co_return std::move(**reply);
}

}  // namespace

std::optional<config::Socks5Server> to_config_socks(const std::optional<Socks5Server>& socks) {
    if (!socks) return std::nullopt;
    return config::Socks5Server{socks->proxy, socks->username, socks->password};
}

std::optional<Socks5Server> to_message_socks(const std::optional<config::Socks5Server>& socks) {
    if (!socks) return std::nullopt;
    return Socks5Server{socks->proxy, socks->username, socks->password};
}

Task<SocksAndWebsocket> fetch_socks_ws_over_ipc() {
    Data question = data::SocksWs{};
    auto reply = co_await ask_user_process(std::move(question));
    if (reply) {
        if (auto* socks_ws = std::get_if<data::SocksWs>(&*reply); socks_ws != nullptr && socks_ws->value) {
            auto socks = to_config_socks(socks_ws->value->first);
            auto websocket = socks_ws->value->second;
            config::set_socks(socks);
            config::set_option("allow-websocket", websocket);
            co_return SocksAndWebsocket{std::move(socks), std::move(websocket)};
        }
    }
    co_return SocksAndWebsocket{config::get_socks(), config::get_option("allow-websocket")};
}

Task<config::StringMap> fetch_options_over_ipc() {
    Data question = data::Options{};
    auto reply = co_await ask_user_process(std::move(question));
    if (reply) {
        if (auto* options = std::get_if<data::Options>(&*reply); options != nullptr && options->value) {
            config::set_options(*options->value);
            co_return std::move(*options->value);
        }
    }
    co_return config::get_options();
}

bool direct_network_enabled() {
    if (config::get_socks()) return false;
    return config::get_option("allow-websocket") != "Y";
}

}  // namespace ipc
