/*
 * Simulates a single event tap whose state sits in a block shared by the fake and the tap object
 * it hands out. Creating the tap fills in the mask and callback, enable switches a flag, and
 * destroying the tap clears the callback again. The log must outlive both, as each holds a
 * reference to it.
 */
#include "libs/platform/testing/fake_event_taps.hpp"

#include <string>

#include "libs/platform/main_queue.hpp"

namespace platform::testing {

namespace {

// The thread is judged at the moment of the call, so each log entry is built on the calling
// thread.
std::string where(std::string call) {
    if (!main_queue().is_main_thread()) call += " off main";
    return call;
}

}  // namespace

class FakeEventTaps::Tap final : public EventTap {
public:
    Tap(CallLog& log, std::shared_ptr<Shared> shared) : log_(log), shared_(std::move(shared)) {}
    ~Tap() override {
        log_.add(where("tap remove"));
        std::lock_guard guard(shared_->lock);
        // This clears the shared state whichever tap filled it, so an old tap has to be destroyed
        // before the next is created.
        shared_->installed = false;
        shared_->enabled = false;
        shared_->callback = nullptr;
    }
    void enable(bool on) override {
        log_.add(where(on ? "tap enable" : "tap disable"));
        std::lock_guard guard(shared_->lock);
        shared_->enabled = on;
    }

private:
    CallLog& log_;
    std::shared_ptr<Shared> shared_;
};

FakeEventTaps::FakeEventTaps(CallLog& log) : log_(log) { set_event_taps(this); }

FakeEventTaps::~FakeEventTaps() { set_event_taps(nullptr); }

void FakeEventTaps::refuse(bool refused) { refused_ = refused; }

bool FakeEventTaps::installed() const {
    std::lock_guard guard(shared_->lock);
    return shared_->installed;
}

bool FakeEventTaps::enabled() const {
    std::lock_guard guard(shared_->lock);
    return shared_->enabled;
}

std::uint64_t FakeEventTaps::mask() const {
    std::lock_guard guard(shared_->lock);
    return shared_->mask;
}

std::optional<bool> FakeEventTaps::deliver(const TapEvent& event) {
    TapCallback callback;
    {
        std::lock_guard guard(shared_->lock);
        if (!shared_->installed) return std::nullopt;
        // Copied so the callback runs unlocked and may itself enable or destroy the tap. The
        // enabled flag is not consulted here.
        callback = shared_->callback;
    }
    return callback(event);
}

std::unique_ptr<EventTap> FakeEventTaps::create_hid_tap(std::uint64_t mask, TapCallback callback) {
    log_.add(where("tap create"));
    // A refused creation is still logged and leaves the shared state untouched.
    if (refused_) return nullptr;
    {
        std::lock_guard guard(shared_->lock);
        shared_->installed = true;
        shared_->mask = mask;
        shared_->callback = std::move(callback);
    }
    return std::make_unique<Tap>(log_, shared_);
}

}  // namespace platform::testing
