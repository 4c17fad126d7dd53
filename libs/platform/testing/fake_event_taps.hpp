#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "libs/platform/event_tap.hpp"
#include "libs/platform/testing/call_log.hpp"

namespace platform::testing {

// Taps a test can feed events to; records "tap create", "tap enable", "tap disable" and
// "tap remove", each with " off main" appended when it did not happen on the main thread
// (as the installed main queue tells). Installed while it lives.
class FakeEventTaps final : public EventTaps {
public:
    explicit FakeEventTaps(CallLog& log);
    ~FakeEventTaps() override;
    FakeEventTaps(const FakeEventTaps&) = delete;
    FakeEventTaps& operator=(const FakeEventTaps&) = delete;

    // Later creations are refused.
    void refuse(bool refused);
    bool installed() const;
    bool enabled() const;
    std::uint64_t mask() const;
    // Hands the event to the installed tap: whether it passed; none without a tap.
    std::optional<bool> deliver(const TapEvent& event);

    std::unique_ptr<EventTap> create_hid_tap(std::uint64_t mask, TapCallback callback) override;

private:
    class Tap;
    struct Shared {
        std::mutex lock;
        bool installed = false;
        bool enabled = false;
        std::uint64_t mask = 0;
        TapCallback callback;
    };

    CallLog& log_;
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
    bool refused_ = false;
};

}  // namespace platform::testing
