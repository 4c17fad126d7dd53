// The `service` executable as a real child process: a test build whose roots lie in a
// temporary directory, reached over its real socket by real peer programs.

#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "libs/platform/paths.hpp"
#include "libs/platform/testing/temp_dir.hpp"
#include "libs/zelq_common/src/config.hpp"
#include "libs/zelq_common/testing/own_process.hpp"
#include "src/ipc/data.hpp"
#include "tests/ipc_test_support.hpp"
#include "tests/service_plist_parser.hpp"
#include "tests/service_process_support.hpp"
#include "tests/service_signing.hpp"

namespace {

namespace config = zelq_common::config;
namespace fs = std::filesystem;
using service_testing::ChildProcess;
using service_testing::copy_executable;
using ipc::testing::resident_kib;
using namespace std::chrono_literals;

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_file(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// A temporary root with a bundle holding the test build of the service and a peer program
// named like the application beside it.
class ServiceProcessTest : public ::testing::Test {
protected:
    ServiceProcessTest() {
        ::chmod(root.path().c_str(), 0755);
        // The shared temporary directory always exists, as /tmp does.
        fs::create_directories(root.join("tmp"));
        ::chmod(root.join("tmp").c_str(), 01777);
        install_bundle("Quorvane");
    }

    void install_bundle(const std::string& app) {
        macos_dir = root.join("Applications/" + app + ".app/Contents/MacOS");
        copy_executable(QV_TEST_SERVICE_BINARY, macos_dir + "/service");
        copy_executable(std::string(QV_IPC_HELPER_DIR) + "/Quorvane", macos_dir + "/" + app);
    }

    std::string service_binary() const { return macos_dir + "/service"; }
    std::string socket_path(const std::string& app = "Quorvane") const {
        return root.join("tmp/" + app + "-service/ipc_service");
    }
    std::vector<std::pair<std::string, std::string>> environment() const { return {{"QV_TEST_ROOT", root.path()}}; }

    std::unique_ptr<ChildProcess> start_service(std::vector<std::string> arguments = {}) {
        return std::make_unique<ChildProcess>(service_binary(), arguments, environment());
    }

    // Waits until the socket answers a peer from the bundle, or the service ended.
    bool wait_until_serving(ChildProcess& service, const std::string& app = "Quorvane") {
        for (int i = 0; i < 2000; ++i) {
            if (fs::exists(socket_path(app))) {
                auto probe = send(macos_dir + "/" + app, R"({"t":"SyncConfig"})", app);
                if (probe.first == 0) return true;
            }
            if (service.wait(0ms)) return false;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }

    // Runs a peer program: sends one payload and gives (exit status, reply text).
    std::pair<int, std::string> send(const std::string& peer, const std::string& payload,
                                     const std::string& app = "Quorvane") {
        ChildProcess child(peer, {"send", socket_path(app), payload});
        auto status = child.wait();
        return {status.value_or(-1), child.standard_output()};
    }

    std::string log_text() const {
        std::string text;
        const auto dir = root.join("home/Library/Logs");
        if (!fs::exists(dir)) return text;
        for (const auto& entry : fs::recursive_directory_iterator(dir)) {
            if (entry.is_regular_file()) text += read_file(entry.path().string());
        }
        return text;
    }

    platform::testing::TempDir root;
    std::string macos_dir;
};

ipc::ConfigPair pushed_records() {
    ipc::ConfigPair pair;
    pair.first.salt = "pushedsalt01";
    pair.first.key_confirmed = true;
    pair.first.keys_confirmed = {{"rs.example.test", true}};
    pair.second.rendezvous_server = "rs.example.test:21116";
    pair.second.nat_type = 1;
    pair.second.serial = 7;
    pair.second.unlock_pin = "2468";
    pair.second.socks = config::Socks5Server{"socks5://127.0.0.1:1080", "user", "pass"};
    pair.second.options = {{"allow-auto-update", "Y"}, {"stop-service", "N"}};
    return pair;
}

// The SyncConfig frame that pushes these records.
std::string push_text(const ipc::ConfigPair& records) {
    return ipc::encode_data(ipc::Data{ipc::data::SyncConfig{std::make_unique<ipc::ConfigPair>(records)}});
}

TEST_F(ServiceProcessTest, SyncConfigPushedAndReadBackByTheProductsOwnPeer) {
    // It opens what the service sealed, so this process must take the machine identifier the
    // way the service does, at its first read, not keep one an earlier test faked.
    if (zelq_common::testing::ran_in_own_process()) return;
    auto service = start_service();
    ASSERT_TRUE(wait_until_serving(*service)) << service->standard_error();

    const auto pushed = pushed_records();
    auto [push_status, push_reply] = send(macos_dir + "/Quorvane", push_text(pushed));
    ASSERT_EQ(push_status, 0);
    auto pushed_answer = ipc::decode_data(push_reply);
    ASSERT_TRUE(pushed_answer) << push_reply;
    EXPECT_EQ(*pushed_answer, ipc::Data{ipc::data::SyncConfig{}});

    auto [read_status, read_reply] = send(macos_dir + "/Quorvane", R"({"t":"SyncConfig","c":null})");
    ASSERT_EQ(read_status, 0);
    auto read_answer = ipc::decode_data(read_reply);
    ASSERT_TRUE(read_answer) << read_reply;
    const auto& records = std::get<ipc::data::SyncConfig>(*read_answer).value;
    ASSERT_TRUE(records);
    EXPECT_EQ(records->first.salt, pushed.first.salt);
    EXPECT_EQ(records->first.keys_confirmed, pushed.first.keys_confirmed);
    EXPECT_EQ(records->second, pushed.second);

    // The files on disk hold the pushed records, read here as the service reads them.
    auto paths = platform::paths();
    paths.home = root.join("home");
    platform::set_paths(paths);
    EXPECT_TRUE(fs::exists(config::file_path("")));
    EXPECT_TRUE(fs::exists(config::file_path("2")));
    // First use in this process: the records are loaded from those files.
    EXPECT_EQ(config::get_config2(), pushed.second);
    auto stored = config::get_config();
    EXPECT_EQ(stored.salt, pushed.first.salt);
    EXPECT_TRUE(stored.key_confirmed);
    EXPECT_EQ(stored.keys_confirmed, pushed.first.keys_confirmed);

    EXPECT_EQ(read_file("/proc/" + std::to_string(service->pid()) + "/task/" + std::to_string(service->pid()) + "/comm"),
              "main\n");
    EXPECT_NE(log_text().find("Username: root"), std::string::npos) << log_text();
}

// A FIFO and a link to a device at the record files' paths: the service logs them as
// unreadable, serves, and its first store puts regular files in their place.
TEST_F(ServiceProcessTest, RecordPathsThatAreNotRegularFilesAreUnreadable) {
    const auto dir = root.join("home/Library/Preferences/com.tovelin.Quorvane");
    fs::create_directories(dir);
    ASSERT_EQ(::mkfifo((dir + "/Quorvane2.toml").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", dir + "/Quorvane.toml");

    auto service = start_service();
    ASSERT_TRUE(wait_until_serving(*service)) << service->standard_error();
    auto [status, reply] = send(macos_dir + "/Quorvane", push_text(pushed_records()));
    ASSERT_EQ(status, 0) << reply;

    for (const char* name : {"/Quorvane.toml", "/Quorvane2.toml"}) {
        EXPECT_NE(log_text().find(fmt::format("Failed to load config '{}': Failed to read configuration file",
                                              dir + name)),
                  std::string::npos)
            << log_text();
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir + name))) << name;
    }
    EXPECT_NE(read_file(dir + "/Quorvane2.toml").find("rs.example.test:21116"), std::string::npos);
    EXPECT_TRUE(fs::is_character_file("/dev/zero"));
}

TEST_F(ServiceProcessTest, PeerFromElsewhereIsRejected) {
    auto service = start_service();
    ASSERT_TRUE(wait_until_serving(*service)) << service->standard_error();
    const auto foreign = root.join("elsewhere/Quorvane");
    copy_executable(std::string(QV_IPC_HELPER_DIR) + "/Quorvane", foreign);
    auto [status, reply] = send(foreign, R"({"t":"SyncConfig"})");
    EXPECT_EQ(status, 3) << reply;
    EXPECT_TRUE(reply.empty());
    // The service goes on serving its own.
    EXPECT_EQ(send(macos_dir + "/Quorvane", R"({"t":"SyncConfig"})").first, 0);
}

TEST_F(ServiceProcessTest, SigpipeIgnoredAndMissingStandardStreamsFilled) {
    auto service = std::make_unique<ChildProcess>(service_binary(), std::vector<std::string>{}, environment(),
                                                  /*close_standard_streams=*/true);
    ASSERT_TRUE(wait_until_serving(*service));
    const auto status = read_file("/proc/" + std::to_string(service->pid()) + "/status");
    const auto at = status.find("SigIgn:\t");
    ASSERT_NE(at, std::string::npos);
    const auto ignored = std::stoull(status.substr(at + 8, 16), nullptr, 16);
    EXPECT_TRUE(ignored & (1ull << (SIGPIPE - 1)));
    for (int fd : {1, 2}) {
        EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(service->pid()) + "/fd/" + std::to_string(fd)), "/dev/null");
    }
}

// A start that cannot serve is a failure, so the keep-alive of launchd tries again.
TEST_F(ServiceProcessTest, SecondInstanceLogsAndExitsNonZero) {
    auto first = start_service();
    ASSERT_TRUE(wait_until_serving(*first));
    auto second = start_service();
    EXPECT_EQ(second->wait(), 1);
    EXPECT_NE(log_text().find("Failed to start ipc_service: "), std::string::npos) << log_text();
    EXPECT_EQ(send(macos_dir + "/Quorvane", R"({"t":"SyncConfig"})").first, 0);
}

// Planted by another local user to keep the service from ever starting: the service, as root,
// clears them and serves, and nothing outside its own paths changes.
TEST_F(ServiceProcessTest, StartsAgainstWhatOthersPlantedAtItsPaths) {
    const std::string dir = root.join("tmp/Quorvane-service");
    const std::string outside = root.join("outside");
    fs::create_directories(outside + "/sub");
    write_file(outside + "/keep", "precious");
    const auto before = ipc::testing::tree_snapshot(outside);

    struct Case {
        const char* name;
        std::function<void()> plant;
    };
    const Case cases[] = {
        {"a link at the directory's path", [&] { fs::create_directory_symlink(outside, dir); }},
        {"a file at the directory's path", [&] { write_file(dir, "x"); }},
        {"a foreign 0777 directory holding a non-empty socket directory",
         [&] {
             fs::create_directories(dir + "/ipc_service/inside");
             write_file(dir + "/ipc_service/inside/file", "x");
             for (const auto& entry : fs::recursive_directory_iterator(dir)) ::chown(entry.path().c_str(), 65534, 65534);
             ::chown(dir.c_str(), 65534, 65534);
             ::chmod(dir.c_str(), 0777);
             ::chmod((dir + "/ipc_service").c_str(), 0777);
             fs::create_directory_symlink(outside, dir + "/ipc_service/link");
             fs::create_hard_link(outside + "/keep", dir + "/ipc_service/hard");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir);
        c.plant();
        auto service = start_service();
        ASSERT_TRUE(wait_until_serving(*service)) << service->standard_error();
        struct stat status {};
        ASSERT_EQ(::lstat(dir.c_str(), &status), 0);
        EXPECT_TRUE(S_ISDIR(status.st_mode));
        EXPECT_EQ(status.st_uid, 0u);
        EXPECT_EQ(status.st_mode & 07777, 0711u);
        EXPECT_EQ(ipc::testing::tree_snapshot(outside), before);
        service->stop();
    }
}

// A peer of the product that announces a frame of nearly 1 GiB on "_service" is cut off on its
// header: the service does not take in what it sends, and serves the next request.
TEST_F(ServiceProcessTest, FrameAnnouncedNearOneGibibyteIsCutOff) {
    auto service = start_service();
    ASSERT_TRUE(wait_until_serving(*service)) << service->standard_error();
    const auto before = resident_kib(service->pid());

    ChildProcess flood(macos_dir + "/Quorvane", {"flood", socket_path(), std::to_string(256 << 20)});
    EXPECT_EQ(flood.wait(), 3) << "the service closed the connection before taking the body";
    EXPECT_LT(resident_kib(service->pid()), before + 16 * 1024);
    EXPECT_EQ(send(macos_dir + "/Quorvane", R"({"t":"SyncConfig"})").first, 0);
    EXPECT_NE(log_text().find("Rejected oversized frame on protected _service IPC channel: postfix=_service, "
                              "err=Too big packet: 1073741823 bytes announced, at most 16777216 taken"),
              std::string::npos)
        << log_text();
}

// A push of 100,000 options, then small records again on the same connection: the service gives
// back what the large records took, and ends within twice its idle memory.
TEST_F(ServiceProcessTest, MemoryOfALargeRecordSetIsGivenBack) {
    auto service = start_service();
    ASSERT_TRUE(wait_until_serving(*service)) << service->standard_error();
    const long idle = resident_kib(service->pid());

    auto large = pushed_records();
    for (int i = 0; i < 100'000; ++i)
        large.second.options["large-option-" + std::to_string(i)] = "value-of-option-" + std::to_string(i);
    const std::vector<std::pair<std::string, std::string>> frames = {
        {root.join("large"), push_text(large)},
        {root.join("small"), push_text(pushed_records())},
        // Answered only once the service is done with the push before it.
        {root.join("read"), R"({"t":"SyncConfig","c":null})"},
    };
    std::vector<std::string> arguments = {"exchange", socket_path()};
    for (const auto& [path, text] : frames) {
        write_file(path, text);
        arguments.push_back(path);
    }
    ChildProcess peer(macos_dir + "/Quorvane", arguments);
    ASSERT_EQ(peer.wait(), 0) << peer.standard_error();
    auto records = ipc::decode_data(peer.standard_output());
    ASSERT_TRUE(records);
    EXPECT_EQ(std::get<ipc::data::SyncConfig>(*records).value->second, pushed_records().second);
    EXPECT_LT(resident_kib(service->pid()), 2 * idle) << "KiB, idle " << idle;
}

// custom.txt is applied before the logger starts; why it was ignored still reaches the log.
TEST_F(ServiceProcessTest, CustomClientFailuresAreInTheLogFile) {
    service_testing::TestSigningKey key;
    service_testing::TestSigningKey other(2);
    struct Case {
        std::string text;
        const char* logged;
    };
    const Case cases[] = {
        {"not base64 at all", "Failed to decode custom client config"},
        {other.sign(R"({"app-name":"Acme"})"), "Failed to dec custom client config"},
        {key.sign(R"(["app-name"])"), "Failed to parse custom client config"},
        {"\xff\xfe", "Failed to read custom client config"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.logged);
        fs::remove_all(root.join("home/Library/Logs"));
        write_file(root.join("Applications/Quorvane.app/Contents/Resources/custom.txt"), c.text);
        auto service = start_service();
        ASSERT_TRUE(wait_until_serving(*service)) << service->standard_error();
        EXPECT_NE(log_text().find(c.logged), std::string::npos) << log_text();
        service->stop();
    }
}

TEST_F(ServiceProcessTest, CustomClientFileRenamesTheApplication) {
    install_bundle("Acme");
    service_testing::TestSigningKey key;
    // Line breaks and spaces around the Base64 text are allowed.
    write_file(root.join("Applications/Acme.app/Contents/Resources/custom.txt"),
               "\n  " + key.sign(R"({"app-name":"Acme"})") + " \r\n");
    auto service = start_service();
    ASSERT_TRUE(wait_until_serving(*service, "Acme")) << service->standard_error();
    EXPECT_FALSE(fs::exists(socket_path("Quorvane")));
    EXPECT_TRUE(fs::exists(root.join("home/Library/Logs/Acme")));
}

TEST_F(ServiceProcessTest, WritePlistsWritesBothFilesAndExitsZero) {
    fs::create_directories(root.join("Library/LaunchDaemons"));
    fs::create_directories(root.join("Library/LaunchAgents"));
    auto writer = start_service({"--write-plists", "ignored", "--server"});
    EXPECT_EQ(writer->wait(), 0);
    EXPECT_EQ(writer->standard_error(), "");
    EXPECT_EQ(service_testing::parse_plist(root.join("Library/LaunchDaemons/com.tovelin.Quorvane_service.plist")),
              service_testing::stock_daemon_plist());
    EXPECT_EQ(service_testing::parse_plist(root.join("Library/LaunchAgents/com.tovelin.Quorvane_server.plist")),
              service_testing::stock_agent_plist());
    // Nothing of the service was started: no log, no socket directory.
    EXPECT_FALSE(fs::exists(root.join("home/Library/Logs")));
    EXPECT_TRUE(fs::is_empty(root.join("tmp")));
}

TEST_F(ServiceProcessTest, WritePlistsFailureExitsOne) {
    fs::create_directories(root.join("Library/LaunchAgents"));
    auto writer = start_service({"--write-plists"});
    EXPECT_EQ(writer->wait(), 1);
    EXPECT_EQ(writer->standard_error(), "Failed to write plists: " + std::string(std::strerror(ENOENT)) +
                                            " (os error 2)\n");
    EXPECT_TRUE(fs::is_empty(root.join("Library/LaunchAgents")));
}

TEST_F(ServiceProcessTest, OnlyTheExactFirstArgumentWritesPlists) {
    fs::create_directories(root.join("Library/LaunchDaemons"));
    fs::create_directories(root.join("Library/LaunchAgents"));
    for (const char* argument : {"--write-plists=1", "--WRITE-PLISTS"}) {
        auto service = start_service({argument});
        EXPECT_TRUE(wait_until_serving(*service)) << argument;
        service->stop();
        EXPECT_TRUE(fs::is_empty(root.join("Library/LaunchDaemons"))) << argument;
    }
    auto service = start_service({"--other", "--write-plists"});
    EXPECT_TRUE(wait_until_serving(*service));
}

TEST_F(ServiceProcessTest, HwcodecCheckExitsWithoutServing) {
    auto child = start_service({"--check-hwcodec-config"});
    EXPECT_EQ(child->wait(), 0);
    EXPECT_TRUE(fs::is_empty(root.join("tmp")));
    EXPECT_FALSE(fs::exists(root.join("home/Library/Logs")));
}

}  // namespace
