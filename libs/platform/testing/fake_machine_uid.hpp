#pragma once

#include <atomic>
#include <deque>
#include <mutex>
#include <string>

#include "libs/platform/machine_uid.hpp"

namespace platform::testing {

// Answers the machine-identifier reader while it lives: the scripted answers in order, then
// the last one again. Counts the reads.
class FakeMachineUid {
public:
    explicit FakeMachineUid(std::deque<MachineUidResult> answers);
    ~FakeMachineUid();
    FakeMachineUid(const FakeMachineUid&) = delete;
    FakeMachineUid& operator=(const FakeMachineUid&) = delete;

    // Replaces the script (the answers still to come).
    void script(std::deque<MachineUidResult> answers);
    int reads() const { return reads_.load(); }

private:
    MachineUidResult next();

    std::mutex lock_;
    std::deque<MachineUidResult> answers_;
    std::atomic<int> reads_{0};
};

}  // namespace platform::testing
