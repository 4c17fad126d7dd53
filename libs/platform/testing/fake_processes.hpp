#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "libs/platform/process.hpp"

namespace platform::testing {

// Answers the process queries from what a test set and forwards everything else to the
// system. Installed while it lives; one at a time.
class FakeProcesses final : public ProcessSource {
public:
    FakeProcesses();
    ~FakeProcesses() override;
    FakeProcesses(const FakeProcesses&) = delete;
    FakeProcesses& operator=(const FakeProcesses&) = delete;

    // The running program's executable as reported, or the errno of a failed query.
    void set_current_executable(std::string path);
    void fail_current_executable(int error);
    // The executable path of `pid`, pinned by a pidfd or not; none makes the query fail.
    void set_executable_path(pid_t pid, std::optional<std::string> path);
    // The process-table name of `pid`; none means no such process.
    void set_name(pid_t pid, std::optional<std::string> name);

    std::expected<std::string, int> current_executable() override;
    std::optional<std::string> process_executable_path(pid_t pid) override;
    std::optional<std::string> pinned_executable_path(pid_t pid, int pidfd) override;
    std::optional<std::string> process_name(pid_t pid) override;

private:
    std::mutex lock_;
    std::optional<std::expected<std::string, int>> current_;
    std::map<pid_t, std::optional<std::string>> paths_;
    std::map<pid_t, std::optional<std::string>> names_;
};

}  // namespace platform::testing
