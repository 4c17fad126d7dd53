// The queries to the user-side process over this user's main channel, against a real peer on
// a real socket, and the trust rules for that channel.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/local/stream_protocol.hpp>
#include <gtest/gtest.h>

#include "libs/zelq_common/src/config.hpp"
#include "libs/zelq_common/src/runtime.hpp"
#include "libs/zelq_common/tests/config_fixture.hpp"
#include "src/ipc/client_queries.hpp"
#include "src/ipc/connection.hpp"
#include "src/ipc/data.hpp"

namespace {

namespace config = zelq_common::config;
namespace data = ipc::data;
namespace fs = std::filesystem;
using ipc::Data;
using zelq_common::runtime::Task;

// Stands for another user in these tests, as the owner of a directory and as the identity of a
// forked peer. Handing a directory to this id or switching to it takes root privileges.
constexpr uid_t kNobody = 65534;

// What the fake user-side process does with the question.
using Answer = std::function<std::optional<Data>(const Data& question)>;

// Runs a query and a scripted peer on one runtime: listen() binds the socket, then run_against()
// spawns the serving task and blocks on the query, so the two take turns on the same thread. The
// members are public because the `spoil` functions below reach them through a plain
// ClientQueriesTest reference, which protected access would not allow.
class ClientQueriesTest : public zelq_common::testing::ConfigHome {
public:
    // Other users must be able to pass through the home, since a peer that runs as kNobody needs
    // every directory above its socket to be searchable.
    ClientQueriesTest() { ::chmod(home.path().c_str(), 0755); }

    // The path depends on the effective user id at the time of the call, so a process that changes
    // its id would get a different one.
    std::string directory() const { return config::ipc_directory(::geteuid(), ""); }
    std::string socket_path() const { return config::ipc_path(""); }

    // A listener on the main channel's socket, in a directory of this user with mode 0700.
    void listen() {
        // The mode is set separately because directory creation is subject to the umask. A
        // leftover socket file has to go first, as binding to an existing path fails.
        fs::create_directories(directory());
        ::chmod(directory().c_str(), 0700);
        ::unlink(socket_path().c_str());
        // The constructor opens, binds and listens, so a query may connect before the accepting
        // task has run; the connection waits in the backlog.
        acceptor.emplace(runtime.context(), boost::asio::local::stream_protocol::endpoint(socket_path()));
    }

    // Serves one connection with `answer` while the query runs.
    template <class T>
    T run_against(Answer answer, Task<T> query) {
        // Without a prior listen() nothing is served and `answer` is never called, which is why
        // tests without a listener can pass an empty function.
        if (acceptor) {
            // The acceptor and the answer are parameters, not captures: the coroutine outlives
            // this temporary lambda object, and captures would die with it.
            runtime.spawn([](boost::asio::local::stream_protocol::acceptor& acceptor, Answer answer) -> Task<void> {
                auto [error, socket] = co_await acceptor.async_accept(boost::asio::as_tuple(boost::asio::use_awaitable));
                if (error) co_return;
                socket.non_blocking(true);
                ipc::IpcConnection connection(std::move(socket));
                auto question = co_await connection.next();
                if (!question || !*question) co_return;
                // An empty answer sends nothing but keeps the connection open, so the asking side
                // has to reach its own time limit. Returning here would show it a closed
                // connection instead.
                if (auto reply = answer(**question)) co_await connection.send(*reply);
                // Stay until the asking side hangs up.
                co_await connection.next_frame();
            }(*acceptor, std::move(answer)));
        }
        return runtime.block_on(std::move(query));
    }

    // Declared before the acceptor, which uses its context and therefore has to be destroyed
    // first.
    zelq_common::runtime::Runtime runtime;
    std::optional<boost::asio::local::stream_protocol::acceptor> acceptor;
};

// The local and remote proxies differ in every field, so a result shows which side it came from.
const config::Socks5Server kLocalProxy{"socks5://127.0.0.1:1080", "local", "pw"};
const ipc::Socks5Server kRemoteProxy{"http://127.0.0.1:3128", "remote", "secret"};

// Gives an answer that replies to a SocksWs question only. The values are copied into the closure,
// and each call builds a new pair because the message owns its pair through a unique_ptr.
Answer socks_ws_answer(std::optional<ipc::Socks5Server> socks, std::string websocket) {
    return [=](const Data& question) -> std::optional<Data> {
        if (!std::holds_alternative<data::SocksWs>(question)) return std::nullopt;
        return Data{data::SocksWs{std::make_unique<ipc::SocksWsPair>(socks, websocket)}};
    };
}

TEST_F(ClientQueriesTest, SocksWsGoodReplyIsStored) {
    config::set_socks(kLocalProxy);
    listen();
    auto result = run_against(socks_ws_answer(kRemoteProxy, "Y"), ipc::fetch_socks_ws_over_ipc());
    // The reply carries the ipc type and the configuration its own, so the expected value is
    // converted field by field.
    const config::Socks5Server remote{kRemoteProxy.proxy, kRemoteProxy.username, kRemoteProxy.password};
    EXPECT_EQ(result.first, remote);
    EXPECT_EQ(result.second, "Y");
    EXPECT_EQ(config::get_config2().socks, remote);
    EXPECT_EQ(config::get_option("allow-websocket"), "Y");
}

// A reply without a proxy is still a good reply: it clears the stored proxy instead of leaving the
// local one in place. Starting from "Y" makes the stored "N" a visible change.
TEST_F(ClientQueriesTest, SocksWsAbsentProxyAndN) {
    config::set_socks(kLocalProxy);
    config::set_option("allow-websocket", "Y");
    listen();
    auto result = run_against(socks_ws_answer(std::nullopt, "N"), ipc::fetch_socks_ws_over_ipc());
    EXPECT_EQ(result.first, std::nullopt);
    EXPECT_EQ(result.second, "N");
    EXPECT_EQ(config::get_config2().socks, std::nullopt);
    EXPECT_EQ(config::get_option("allow-websocket"), "N");
}

// Every reply that is not the good one gives the local settings and stores nothing.
TEST_F(ClientQueriesTest, FallbacksKeepTheLocalSettings) {
    struct Case {
        const char* name;
        bool listening;
        Answer answer;
    };
    const Case cases[] = {
        {"no listener", false, {}},
        {"SocksWs without content", true, [](const Data&) { return std::optional<Data>(data::SocksWs{}); }},
        {"another variant", true, [](const Data&) { return std::optional<Data>(data::Options{config::StringMap{}}); }},
        {"no reply in time", true, [](const Data&) { return std::optional<Data>(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case runs in a forked child, so its settings and listener do not reach the next
        // one. The child's test failures are not seen by the parent, so they are turned into an
        // exit status.
        const int status = zelq_common::testing::run_in_child([&] {
            // Asio needs this call in the child of a fork to rebuild the descriptors its event
            // loop uses internally.
            runtime.context().notify_fork(boost::asio::execution_context::fork_child);
            config::set_socks(kLocalProxy);
            config::set_option("allow-websocket", "Y");
            if (c.listening) listen();
            // Created after the settings above are stored, so that only a write made by the query
            // itself counts.
            zelq_common::testing::WriteProbe probe(path("2"));
            auto result = run_against(c.answer, ipc::fetch_socks_ws_over_ipc());
            EXPECT_EQ(result.first, kLocalProxy);
            EXPECT_EQ(result.second, "Y");
            EXPECT_FALSE(probe.written());
            return ::testing::Test::HasFailure() ? 1 : 0;
        });
        EXPECT_EQ(status, 0);
    }
}

// The reply replaces the stored options and is not merged with them: "stop-service" disappears.
// "default-only" is missing from the result too, so the defaults are not mixed into a peer's
// answer.
TEST_F(ClientQueriesTest, OptionsReplyReplacesTheStoredMap) {
    config::set_option("stop-service", "Y");
    config::DEFAULT_SETTINGS->insert("default-only", "1");
    listen();
    auto result = run_against(
        [](const Data& question) -> std::optional<Data> {
            if (!std::holds_alternative<data::Options>(question)) return std::nullopt;
            return Data{data::Options{config::StringMap{{"allow-websocket", "N"}}}};
        },
        ipc::fetch_options_over_ipc());
    EXPECT_EQ(result, (config::StringMap{{"allow-websocket", "N"}}));
    EXPECT_EQ(config::get_config2().options, (config::StringMap{{"allow-websocket", "N"}}));
}

// An empty map is an answer with content, unlike a message without any, and so it wipes the stored
// options.
TEST_F(ClientQueriesTest, OptionsEmptyMapEmptiesTheStoredOptions) {
    config::set_option("stop-service", "Y");
    listen();
    auto result = run_against([](const Data&) { return std::optional<Data>(data::Options{config::StringMap{}}); },
                              ipc::fetch_options_over_ipc());
    EXPECT_TRUE(result.empty());
    EXPECT_TRUE(config::get_config2().options.empty());
}

TEST_F(ClientQueriesTest, OptionsFallbackIsTheMergedMap) {
    config::set_option("stop-service", "Y");
    config::DEFAULT_SETTINGS->insert("default-only", "1");
    // With no listener the query falls back to the local options, which include the defaults,
    // hence "default-only" in the result.
    auto result = run_against({}, ipc::fetch_options_over_ipc());
    EXPECT_EQ(result, config::get_options());
    EXPECT_EQ(result.at("default-only"), "1");
}

// The channel's directory and peer must be this user's own; otherwise the answer, however
// good, is not taken.
TEST_F(ClientQueriesTest, UntrustedChannelsAreNotBelieved) {
    struct Case {
        const char* name;
        // Applied after listen(), so a willing peer is in place and only the state of the
        // directory can explain a refusal.
        std::function<void(ClientQueriesTest&)> spoil;
    };
    // Each entry breaks one property of the directory. Mode 0703, for example, gives others write
    // and search (2 + 1) while the owner keeps full access.
    const Case cases[] = {
        {"directory of another user", [](ClientQueriesTest& t) { ::chown(t.directory().c_str(), kNobody, kNobody); }},
        {"directory writable by others", [](ClientQueriesTest& t) { ::chmod(t.directory().c_str(), 0703); }},
        {"directory writable by the group", [](ClientQueriesTest& t) { ::chmod(t.directory().c_str(), 0770); }},
        {"directory is a link",
         [](ClientQueriesTest& t) {
             // The bound socket moves along with the directory and stays reachable by its old path
             // through the link, so the refusal comes from the link itself.
             const auto real = t.directory() + ".real";
             fs::rename(t.directory(), real);
             fs::create_directory_symlink(real, t.directory());
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int status = zelq_common::testing::run_in_child([&] {
            runtime.context().notify_fork(boost::asio::execution_context::fork_child);
            config::set_socks(kLocalProxy);
            listen();
            c.spoil(*this);
            auto result = run_against(socks_ws_answer(kRemoteProxy, "N"), ipc::fetch_socks_ws_over_ipc());
            EXPECT_EQ(result.first, kLocalProxy);
            // No local value was set, so the empty string is the local setting; "N" would mean the
            // peer was believed.
            EXPECT_EQ(result.second, "");
            EXPECT_EQ(config::get_config2().socks, kLocalProxy);
            return ::testing::Test::HasFailure() ? 1 : 0;
        });
        EXPECT_EQ(status, 0);
    }
}

// The directory is open to all only until the peer has bound its socket, then it goes back to
// 0700. By the time of the query the directory is in order and the peer's user id is the one thing
// wrong.
TEST_F(ClientQueriesTest, PeerOfAnotherUserIsNotBelieved) {
    config::set_socks(kLocalProxy);
    fs::create_directories(directory());
    ::chmod(fs::path(directory()).parent_path().c_str(), 0755);
    ::chmod(directory().c_str(), 0777);
    // Taken before the fork because the child changes its user id.
    const auto path = socket_path();
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t pid = ::fork();
    // Nothing may escape from the child into the test runner it inherited, so exceptions end here
    // and every exit is _exit, which skips the parent's cleanup.
    if (pid == 0) try {
        // A process of another user that made the socket while the directory let it.
        ::close(ready[0]);
        // The group goes first: once the user id is given up, the process may no longer change its
        // group.
        if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(2);
        zelq_common::runtime::Runtime own;
        boost::asio::local::stream_protocol::acceptor listener(own.context(),
                                                               boost::asio::local::stream_protocol::endpoint(path));
        // Sent once the socket is listening, so the parent cannot query too early.
        if (::write(ready[1], "r", 1) != 1) ::_exit(3);
        own.block_on([](boost::asio::local::stream_protocol::acceptor& l) -> Task<void> {
            auto [error, socket] = co_await l.async_accept(boost::asio::as_tuple(boost::asio::use_awaitable));
            if (error) co_return;
            socket.non_blocking(true);
            ipc::IpcConnection connection(std::move(socket));
            auto question = co_await connection.next();
            if (question && *question) {
                Data answer = data::SocksWs{std::make_unique<ipc::SocksWsPair>(kRemoteProxy, "N")};
                co_await connection.send(answer);
            }
            co_await connection.next_frame();
        }(listener));
        ::_exit(0);
    } catch (...) {
        ::_exit(4);
    }
    ::close(ready[1]);
    char byte = 0;
    // Waits for the peer's byte. The parent has closed its own write end, so a child that dies
    // early makes this read return 0 rather than block.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    ::chmod(directory().c_str(), 0700);

    auto result = runtime.block_on(ipc::fetch_socks_ws_over_ipc());
    EXPECT_EQ(result.first, kLocalProxy);
    EXPECT_EQ(config::get_config2().socks, kLocalProxy);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

TEST(DirectNetwork, ProxyOrWebsocketTurnItOff) {
    platform::testing::TempDir home;
    auto paths = platform::paths();
    paths.home = home.path();
    platform::set_paths(paths);
    config::detail::start_afresh();  // this home's records, not an earlier test's
    EXPECT_TRUE(ipc::direct_network_enabled());
    // The comparison is exact: lower-case "y" does not count as switched on.
    config::set_option("allow-websocket", "y");
    EXPECT_TRUE(ipc::direct_network_enabled());
    config::set_option("allow-websocket", "Y");
    EXPECT_FALSE(ipc::direct_network_enabled());
    // Websocket is cleared first, so the last expectation rests on the proxy alone.
    config::set_option("allow-websocket", "");
    config::set_socks(config::Socks5Server{"socks5://127.0.0.1:1080", "", ""});
    EXPECT_FALSE(ipc::direct_network_enabled());
}

}  // namespace
