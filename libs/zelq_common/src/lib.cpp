/*
 * Limits how often events are reported, turns loose durations into bounded waits, supplies the
 * bytes that serve as key material, and folds version texts into numbers. The wait helpers clamp
 * their input before any integer conversion or clock addition, so extreme values become long
 * waits. Key material comes from a process-wide cell that is filled by a one-time retry loop or by
 * a later single read; get_uuid runs the loop first, then consults the cell, and falls back to the
 * device public key.
 */
#include "libs/zelq_common/src/lib.hpp"

#include <cmath>

#include <fmt/format.h>

namespace zelq_common {

// Counts the event and decides under one lock, so concurrent callers cannot both claim the same
// report. With a 1 s interval, events at 0, 0.2, 0.5 and 1.1 s give a report of 1, two suppressed
// ticks, then a report of 3.
EventRateCounter::Tick EventRateCounter::tick() {
    // std::mutex cannot be poisoned, so a holder that failed never blocks later callers.
    std::lock_guard guard(lock_);
    ++count_;
    const auto now = clock_ != nullptr ? clock_->monotonic_now() : platform::MonotonicClock::now();
    bool due = !last_report_.has_value();
    if (!due) {
        auto elapsed = now - *last_report_;
        // An injected clock may step backwards; a negative gap counts as no time passed, so an
        // interval of zero still reports.
        if (elapsed < platform::MonotonicClock::duration::zero()) elapsed = platform::MonotonicClock::duration::zero();
        due = elapsed >= interval_;
    }
    if (!due) return {false, 0};
    // The count includes the current event and restarts at zero, so each event belongs to one
    // report only.
    const auto count = std::exchange(count_, 0);
    last_report_ = now;
    return {true, count};
}

std::string rate_suffix(std::uint64_t count) {
    return count > 1 ? fmt::format(" (x{})", count) : std::string();
}

std::chrono::nanoseconds sleep_duration(float seconds) {
    // NaN must be caught here: it fails every comparison and would otherwise reach the non-finite
    // branch below and become the longest wait.
    if (std::isnan(seconds) || seconds <= 0.0f) return std::chrono::nanoseconds::zero();
    const double cap = static_cast<double>(kFarFuture.count());
    const double s = static_cast<double>(seconds);
    if (!std::isfinite(s) || s >= cap) return kFarFuture;
    // Below the cap the product stays under about 9.5e17, which fits in 64 bits; the cast drops
    // any fraction of a nanosecond.
    return std::chrono::nanoseconds(static_cast<std::int64_t>(s * 1e9));
}

platform::MonotonicTime deadline_after(platform::MonotonicTime now, std::uint64_t milliseconds) {
    using namespace std::chrono;
    // Comparing against the room left before the clock's maximum avoids doing the addition that
    // could overflow. A delay longer than the cap is still used as given if it fits.
    const auto room = duration_cast<std::chrono::milliseconds>(platform::MonotonicTime::max() - now).count();
    if (room < 0 || milliseconds > static_cast<std::uint64_t>(room)) return now + kFarFuture;
    return now + std::chrono::milliseconds(static_cast<std::int64_t>(milliseconds));
}

bool is_deadline(const Error& error) {
    // The kind alone is not enough, since an operation may fail with its own TimedOut error; the
    // text must stay the one race_deadline puts in its error.
    return error.kind() == ErrorKind::TimedOut && error.text() == kDeadlineElapsed;
}

runtime::Task<void> sleep(float seconds) {
    namespace asio = boost::asio;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(sleep_duration(seconds));
    // as_tuple delivers the timer's error as a value, which is dropped here, so a cancelled wait
    // ends the sleep early instead of throwing that error.
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace zelq_common

// ---------------------------------------------------------------------------------------
// Machine identifier and device key material

#include <atomic>

#include "libs/platform/machine_uid.hpp"
#include "libs/platform/users.hpp"
#include "libs/zelq_common/src/config.hpp"
#include "libs/zelq_common/src/log.hpp"
#include "libs/zelq_common/src/text.hpp"

namespace zelq_common {

namespace {

constexpr std::string_view kRootTarget = "zelq_common";

// Set at most once with the machine identifier's bytes, never cleared.
struct MachineUidCell {
    std::mutex lock;
    std::optional<SecretBytes> value;
};

MachineUidCell& machine_uid_cell() {
    static auto* cell = new MachineUidCell();  // never destroyed: detached threads seal at exit
    return *cell;
}

void set_machine_uid_once(std::string_view uid) {
    auto& cell = machine_uid_cell();
    std::lock_guard guard(cell.lock);
    // The first identifier stored wins; later calls leave it alone, so the key material taken from
    // the cell cannot change during the process.
    if (!cell.value) cell.value.emplace(uid);
}

std::optional<SecretBytes> machine_uid_value() {
    auto& cell = machine_uid_cell();
    std::lock_guard guard(cell.lock);
    // Returns a copy made under the lock, so the caller may move from it without touching the
    // cell.
    return cell.value;
}

std::string effective_user_name() {
    auto entry = platform::user_by_uid(platform::effective_uid());
    if (!entry || !text::is_valid_utf8(entry->name)) return "Unknown";
    // Trailing NUL bytes would make the comparison with "root" fail, so they are stripped.
    auto name = entry->name;
    while (!name.empty() && name.back() == '\0') name.pop_back();
    return name;
}

std::once_flag& machine_uid_once() {
    static std::once_flag flag;
    return flag;
}

}  // namespace

void read_machine_uid_with_retries(platform::Sleeper& sleeper) {
    // Concurrent first callers block until the loop ends. Running out of tries also counts as
    // done, so the loop is not repeated; at 50 ms per failure that takes at least 400 ms, or 800
    // ms for root.
    std::call_once(machine_uid_once(), [&sleeper] {
        const int tries = effective_user_name() == "root" ? 16 : 8;
        for (int i = 0; i < tries; ++i) {
            auto uid = platform::read_machine_uid();
            if (uid) {
                set_machine_uid_once(*uid);
                return;
            }
            ZLOG_ERROR(kRootTarget, "Failed to get machine uid in macOS retry #{}: {}", i, uid.error());
            sleeper.sleep_for(std::chrono::milliseconds(50));
        }
    });
}

SecretBytes get_uuid() {
    read_machine_uid_with_retries();
    if (auto value = machine_uid_value()) return std::move(*value);
    // Reached when the retry loop stored nothing. Each such call makes one fresh attempt, and a
    // success fills the cell for later calls.
    auto uid = platform::read_machine_uid();
    if (uid) {
        set_machine_uid_once(*uid);
        return SecretBytes(std::string_view(*uid));
    }
    static std::atomic<int> failures{0};
    int seen = failures.load();
    // Claims one of 30 log slots across all threads; a failed exchange reloads `seen`, so the
    // limit holds under contention and the counter stops at 30.
    while (seen < 30 && !failures.compare_exchange_weak(seen, seen + 1)) {
    }
    if (seen < 30) ZLOG_ERROR(kRootTarget, "Failed to get machine uid: {}", uid.error());
    // The fallback is not stored in the cell, so a later call can still pick up the machine
    // identifier.
    return SecretBytes(std::span<const std::uint8_t>(config::get_key_pair().public_key));
}

}  // namespace zelq_common

// ---------------------------------------------------------------------------------------
// Versions

#include <charconv>

namespace zelq_common {

namespace {

// A signed decimal: an optional sign, then digits only; 0 for anything else or an overflow.
std::int64_t version_piece(std::string_view text) {
    // from_chars accepts a leading minus but not a plus, so the plus is removed first.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || text.front() == '+') return 0;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Requiring the parse to reach the end rejects mixed text such as "3rc", which gives 0 instead
    // of 3.
    if (error != std::errc() || end != text.data() + text.size()) return 0;
    return value;
}

// Signed overflow is undefined in C++, so the sum is taken on unsigned values, where it wraps.
std::int64_t wrapping_add(std::int64_t a, std::int64_t b) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}

std::int64_t wrapping_mul(std::int64_t a, std::int64_t b) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) * static_cast<std::uint64_t>(b));
}

}  // namespace

// For "1.2.3-4-5" the loop gives 1, 1002, then 1002003; the last piece adds 27 for 1002030, and
// the suffix 4 makes 1002034. The "-5" is ignored.
std::int64_t version_to_number(std::string_view version) {
    const auto dash = version.find('-');
    std::string_view dotted = version.substr(0, dash);
    std::int64_t n = 0;
    std::int64_t last = 0;
    for (;;) {
        const auto dot = dotted.find('.');
        last = version_piece(dotted.substr(0, dot));
        n = wrapping_add(wrapping_mul(n, 1000), last);
        if (dot == std::string_view::npos) break;
        dotted.remove_prefix(dot + 1);
    }
    // The loop has already added the last piece once, so nine more make ten. Neighbouring last
    // pieces are thus 10 apart, leaving room for suffixes 1 to 9 between them.
    n = wrapping_add(n, wrapping_mul(9, last));
    if (dash != std::string_view::npos) {
        const auto rest = version.substr(dash + 1);
        n = wrapping_add(n, version_piece(rest.substr(0, rest.find('-'))));
    }
    return n;
}

}  // namespace zelq_common
