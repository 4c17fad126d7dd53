#pragma once

// Shared set-up of the configuration tests: a temporary home directory, a fixed machine
// identifier and helpers to look at the record files.

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "libs/platform/paths.hpp"
#include "libs/platform/testing/fake_machine_uid.hpp"
#include "libs/platform/testing/fake_network_interfaces.hpp"
#include "libs/platform/testing/temp_dir.hpp"
#include "libs/zelq_common/src/config.hpp"
#include "libs/zelq_common/src/config/record_fields.hpp"

namespace zelq_common::testing {

inline constexpr std::string_view kTestMachineUid = "5C4F8A2E-0B1D-4E6F-9A7C-3D2E1F0A9B8C";

// One interface whose address gives the id 0x038445E6 = 59000294.
inline platform::InterfaceList test_interfaces() {
    return std::vector<platform::NetworkInterface>{{"en0", {0x00, 0x1b, 0x63, 0x84, 0x45, 0xe6}}};
}

inline std::optional<std::string> read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void write_text(const std::string& path, std::string_view text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Tells whether a file was replaced since the probe was armed: it keeps a hard link to the
// file as it was, so the old inode cannot be reused by a new file.
class WriteProbe {
public:
    explicit WriteProbe(std::string path) : path_(std::move(path)), link_(path_ + ".probe") { arm(); }
    ~WriteProbe() { ::unlink(link_.c_str()); }

    void arm() {
        ::unlink(link_.c_str());
        had_file_ = ::link(path_.c_str(), link_.c_str()) == 0;
    }
    bool written() const {
        struct stat now{}, before{};
        if (::stat(path_.c_str(), &now) != 0) return false;
        if (!had_file_) return true;
        ::stat(link_.c_str(), &before);
        return now.st_ino != before.st_ino;
    }

private:
    std::string path_;
    std::string link_;
    bool had_file_ = false;
};

// Runs `body` in a forked child (a fresh start of the process-wide records, as after a
// restart) and gives its exit status. Fork before the test touches any record.
inline int run_in_child(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        int code = 99;
        try {
            code = body();
        } catch (...) {
            code = 98;
        }
        std::fflush(nullptr);
        ::_exit(code);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class ConfigHome : public ::testing::Test {
protected:
    // Records, settings maps and names as a process starts with this home, whatever an earlier
    // test of the same process left.
    ConfigHome() {
        ::umask(022);
        auto p = platform::paths();
        p.home = home.path();
        p.tmp = home.join("tmp");
        platform::set_paths(p);
        config::detail::start_afresh();
    }

    static std::string path(std::string_view suffix) { return config::file_path(suffix); }
    static std::optional<std::string> file(std::string_view suffix) { return read_text(path(suffix)); }
    static void put_file(std::string_view suffix, std::string_view text) { write_text(path(suffix), text); }
    // The stored document, parsed.
    static config::record_fields::Table document(std::string_view suffix) {
        auto text = file(suffix);
        if (!text) return {};
        auto parsed = config::record_fields::parse(*text);
        return parsed ? *parsed : config::record_fields::Table{};
    }
    static std::string string_at(const config::record_fields::Table& t, std::string_view key) {
        const auto* v = t.find(key);
        const auto* s = v != nullptr ? v->get<std::string>() : nullptr;
        return s != nullptr ? *s : std::string("<absent>");
    }

    // Waits for the detached thread that stores a generated key pair.
    static void wait_for_stored_key_pair() {
        for (int i = 0; i < 2000 && config::get_config().key_pair.public_key.empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    platform::testing::TempDir home;
    platform::testing::FakeMachineUid machine_uid{{std::string(kTestMachineUid)}};
    platform::testing::FakeNetworkInterfaces interfaces{test_interfaces()};
};

}  // namespace zelq_common::testing
