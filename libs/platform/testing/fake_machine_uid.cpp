/*
 * Installs a reader that takes its answers from a queue under a lock and counts each read, even
 * one that finds the queue empty.
 */
#include "libs/platform/testing/fake_machine_uid.hpp"

namespace platform::testing {

FakeMachineUid::FakeMachineUid(std::deque<MachineUidResult> answers) : answers_(std::move(answers)) {
    set_machine_uid_reader([this] { return next(); });
}

FakeMachineUid::~FakeMachineUid() { set_machine_uid_reader({}); }

void FakeMachineUid::script(std::deque<MachineUidResult> answers) {
    std::lock_guard guard(lock_);
    answers_ = std::move(answers);
}

MachineUidResult FakeMachineUid::next() {
    ++reads_;
    std::lock_guard guard(lock_);
    if (answers_.empty()) return std::unexpected(std::string("no scripted machine uid"));
    auto answer = answers_.front();
    // The last answer stays for good: a script of A, B reads as A, B, B.
    if (answers_.size() > 1) answers_.pop_front();
    return answer;
}

}  // namespace platform::testing
