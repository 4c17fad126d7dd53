/*
 * Checks the small shared helpers: event counting per interval, durations and deadlines capped
 * against overflow, timeouts and sleeps for coroutines, version numbers and escaping of control
 * characters. The counter runs on a fake clock that moves only when told to, so its limits are
 * tested to the millisecond. The coroutine tests run on real timers through block_on, with limits
 * chosen so that only one side can reasonably win.
 */
#include "libs/zelq_common/src/lib.hpp"

#include <cmath>
#include <limits>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "libs/platform/testing/fake_clock.hpp"
#include "libs/zelq_common/src/text.hpp"

namespace zelq_common {
namespace {

using namespace std::chrono_literals;
using runtime::Task;
namespace asio = boost::asio;

// The first call reports at once, and a report starts both the count and the interval afresh.
// Calls in between are silent but still counted.
TEST(EventRateCounter, ReportsFirstThenOncePerInterval) {
    platform::testing::FakeClock clock;
    EventRateCounter counter(5s, &clock);

    auto first = counter.tick();
    EXPECT_TRUE(first.report);
    EXPECT_EQ(first.count, 1u);

    for (int i = 0; i < 3; ++i) {
        clock.advance(1s);
        EXPECT_FALSE(counter.tick().report);
    }
    // The silent calls came 1, 2 and 3 s after the report, so this one comes at 5 s. An interval
    // that has just elapsed is enough, and the count is the 3 silent calls plus this one.
    clock.advance(2s);  // exactly 5 s after the report
    auto due = counter.tick();
    EXPECT_TRUE(due.report);
    EXPECT_EQ(due.count, 4u);

    // One millisecond short of the interval stays silent; the next call, at exactly 5 s, reports
    // both.
    clock.advance(4999ms);
    EXPECT_FALSE(counter.tick().report);
    clock.advance(1ms);
    auto next = counter.tick();
    EXPECT_TRUE(next.report);
    EXPECT_EQ(next.count, 2u);
}

TEST(EventRateCounter, SimultaneousCallsReportOnce) {
    platform::testing::FakeClock clock;
    // The clock stands still while the threads run, so out of 800 calls only the very first may
    // report, whichever thread makes it.
    EventRateCounter counter(1h, &clock);
    std::atomic<int> reports{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            for (int j = 0; j < 100; ++j)
                if (counter.tick().report) ++reports;
        });
    // After joining, all 800 calls are finished and the counts below are exact.
    for (auto& t : threads) t.join();
    EXPECT_EQ(reports.load(), 1);
    clock.advance(1h);
    auto late = counter.tick();
    EXPECT_TRUE(late.report);
    EXPECT_EQ(late.count, 800u);  // 799 silent calls and this one
}

// The suffix brings its own leading space, so it can be put straight after a message; a count of
// one adds nothing.
TEST(RateSuffix, OnlyAboveOne) {
    EXPECT_EQ(rate_suffix(1), "");
    EXPECT_EQ(rate_suffix(7), " (x7)");
}

// Converting NaN, infinity or a huge float straight to an integer duration is undefined in C++.
// The cases therefore fix a result for each: NaN and anything negative mean no wait, and too large
// means kFarFuture.
TEST(SleepDuration, OddInputsNeverMisbehave) {
    struct Case {
        float seconds;
        std::chrono::nanoseconds expected;
    } cases[] = {
        {1.5f, 1500ms},
        {0.0f, 0ns},
        {-3.0f, 0ns},
        {std::numeric_limits<float>::quiet_NaN(), 0ns},
        {-std::numeric_limits<float>::infinity(), 0ns},
        {std::numeric_limits<float>::infinity(), kFarFuture},
        {std::numeric_limits<float>::max(), kFarFuture},
    };
    for (const auto& c : cases) EXPECT_EQ(sleep_duration(c.seconds), c.expected) << c.seconds;
}

TEST(Deadline, OverflowIsCappedAtThirtyYears) {
    // Both sides use the same reading of the clock, which makes exact equality possible. The limit
    // is in milliseconds.
    const auto now = platform::MonotonicClock::now();
    EXPECT_EQ(deadline_after(now, 250), now + 250ms);
    EXPECT_EQ(deadline_after(now, std::numeric_limits<std::uint64_t>::max()), now + kFarFuture);
    // 30 years of 365 days: 30 * 365 * 86400 = 946080000 seconds.
    EXPECT_EQ(kFarFuture, std::chrono::seconds(946'080'000));
}

Task<Result<int>> fails_at_once() { co_return fail(Error::invalid_data("own failure")); }
Task<Result<int>> answers_at_once() { co_return 42; }
Task<Result<int>> answers_after(std::chrono::milliseconds delay) {
    // The timer uses the coroutine's own executor, so it is served by the loop that block_on runs.
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    // When the wait is cancelled, use_awaitable throws here and the 7 is never returned.
    co_await timer.async_wait(asio::use_awaitable);
    co_return 7;
}
// Returns a bare int, to show that timeout wraps a plain value in a Result; a task that already
// yields a Result is not wrapped a second time.
Task<int> plain_value() { co_return 5; }

TEST(Timeout, PassesOwnResultThroughUnchanged) {
    // An hour-long limit: the test only finishes because the operation's result wins at once.
    auto err = runtime::block_on(timeout(3'600'000, fails_at_once()));
    ASSERT_FALSE(err.has_value());
    EXPECT_EQ(err.error(), Error::invalid_data("own failure"));

    auto ok = runtime::block_on(timeout(3'600'000, answers_after(5ms)));
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(*ok, 7);

    auto plain = runtime::block_on(timeout(1000, plain_value()));
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(*plain, 5);
}

TEST(Timeout, ElapsedDeadlineCancelsTheOperation) {
    // The operation would take an hour, so the test ends in time only if the elapsed limit of 10
    // ms really ends the wait.
    auto late = runtime::block_on(timeout(10, answers_after(std::chrono::hours(1))));
    ASSERT_FALSE(late.has_value());
    EXPECT_EQ(late.error().kind(), ErrorKind::TimedOut);
    EXPECT_EQ(late.error().text(), "deadline has elapsed");
}

// Even with no time at all the operation gets to start, and a result it gives without suspending
// wins. One that has to wait, if only for 1 ms, loses.
TEST(Timeout, ZeroLimitOnlyLetsAnImmediateResultThrough) {
    auto now = runtime::block_on(timeout(0, answers_at_once()));
    ASSERT_TRUE(now.has_value());
    EXPECT_EQ(*now, 42);
    auto waits = runtime::block_on(timeout(0, answers_after(1ms)));
    ASSERT_FALSE(waits.has_value());
    EXPECT_EQ(waits.error().text(), "deadline has elapsed");
}

TEST(Timeout, CancelsAnAsyncSleep) {
    auto r = runtime::block_on([]() -> Task<Result<void>> {
        // The operation yields void, so success would carry no value and the error is all there is
        // to tell the outcomes apart.
        co_return co_await timeout(10, []() -> Task<void> { co_await sleep(3600.0f); }());
    }());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::TimedOut);
}

TEST(Sleep, WaitsOnTheTimer) {
    const auto start = platform::MonotonicClock::now();
    runtime::block_on(sleep(0.02f));
    // Only a lower bound is checked, since a busy machine may wake the task later.
    EXPECT_GE(platform::MonotonicClock::now() - start, 20ms);
    runtime::block_on(sleep(std::numeric_limits<float>::quiet_NaN()));  // returns at once
}

TEST(VersionToNumber, FoldsDottedPiecesAndTheNumberAfterTheDash) {
    // The last piece counts 10, the one before it 1000 and the one before that 1000000; the number
    // after the dash is added as units. So 1.5.1 is 1000000 + 5000 + 10 = 1005010, and 1.5.0-1 is
    // 1005001. The weights go by distance from the end, which is why 1.5 is 1050 and far below
    // 1.5.0.
    const std::pair<std::string_view, std::int64_t> cases[] = {
        {"1.5.0", 1005000},
        {"1.5.1", 1005010},
        {"1.5.0-1", 1005001},
        {"1.5", 1050},
        {"1.10.0", 1010000},
        {"", 0},
        {"x.y", 0},
        {"1.a.3", 1000030},         // a piece that does not parse counts 0
        {"+1.5", 1050},             // a leading plus parses
        {" 1.5", 50},               // white space does not
        {"1.5.0-beta", 1005000},    // nor does the text after the dash
        {"1.5.0-2-rc", 1005002},    // only up to the next dash
        {"-1", 1},                  // nothing before the dash
        {"1.5.-", 1005000},
        {"99999999999999999999", 0},                // overflows a piece: 0
        {"9223372036854775807", -10},               // 10 x max wraps around
        {"10000000000000000.0", -8446744073709551616},  // 10^19 wraps around
    };
    for (const auto& [text, number] : cases) EXPECT_EQ(version_to_number(text), number) << text;
}

TEST(EscapeControlChars, AnOutsideValueStaysOneUnambiguousLine) {
    // The length 6 is given because the text begins with NUL and would otherwise be empty. U+0085
    // is a control only as the pair C2 85; a bare 85 after FF is left alone. Doubling a written
    // backslash keeps the result unambiguous.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"1.5.1", "1.5.1"},
        {"two\nlines", R"(two\nlines)"},
        {R"(a\nb)", R"(a\\nb)"},  // a written escape stays told apart from a real line feed
        {"1.5\n[root-update] Done!", R"(1.5\n[root-update] Done!)"},
        {"\r\t", R"(\r\t)"},
        {std::string_view("\0\x1b[2J\x7f", 6), R"(\u{0}\u{1b}[2J\u{7f})"},
        {"next\xc2\x85line", R"(next\u{85}line)"},          // NEL
        {"caf\xc3\xa9 \xe2\x80\xa8", "caf\xc3\xa9 \xe2\x80\xa8"},  // printable and other letters stay
        {"\xc2", "\xc2"},                                  // a lone lead byte is no control
        {"\xff\x85", "\xff\x85"},
    };
    for (const auto& [text, escaped] : cases) EXPECT_EQ(text::escape_control_chars(text), escaped) << text;
}

}  // namespace
}  // namespace zelq_common
