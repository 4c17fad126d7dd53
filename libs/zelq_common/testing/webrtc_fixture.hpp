#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>

#include "libs/zelq_common/src/lib.hpp"
#include "libs/zelq_common/src/runtime.hpp"
#include "libs/webrtc_stack/webrtc_stack.hpp"
#include "libs/zelq_common/testing/co_assert.hpp"
#include "libs/zelq_common/testing/webrtc_loopback.hpp"

namespace zelq_common::testing {

// A test with the loopback world around it.
class WebrtcWorldTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto started = WebrtcLoopback::start();
        ASSERT_TRUE(started) << started.error().text();
        world = std::move(*started);
    }

    std::unique_ptr<WebrtcLoopback> world;
};

// Bytes that change from one position to the next, so a shifted or torn copy shows.
inline std::vector<std::uint8_t> pattern(std::size_t size, std::uint8_t seed) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + seed);
    return bytes;
}

// One message of the raw data channel, read into a buffer of the stream's receive size.
inline runtime::Task<Result<std::vector<std::uint8_t>>> read_raw(webrtc::data_channel::RawChannel& raw) {
    auto buffer = std::make_shared<std::vector<std::uint8_t>>(webrtc::kReceiveBufferSize);
    auto read = raw.read(*buffer);
    auto n = co_await timeout(kWebrtcLimitMs, std::move(read));
    if (!n) co_return fail(n.error());
    buffer->resize(*n);
    co_return std::move(*buffer);
}

// Sends a 200000-byte message of A1 bytes and one of B2 bytes at the same time with
// `send(message)`, then takes two messages with `receive()`: both sends must arrive, each
// one whole.
template <class Send, class Receive>
runtime::Task<void> expect_concurrent_sends_arrive_whole(Send send, Receive receive) {
    namespace asio = boost::asio;
    constexpr std::size_t kSize = 200000;
    auto executor = co_await asio::this_coro::executor;
    auto [order, e1, r1, e2, r2] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(executor, send(std::vector<std::uint8_t>(kSize, 0xA1)), asio::deferred),
            asio::co_spawn(executor, send(std::vector<std::uint8_t>(kSize, 0xB2)), asio::deferred))
            .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    (void)order;
    CO_ASSERT_TRUE(!e1 && !e2);
    CO_ASSERT_OK(r1);
    CO_ASSERT_OK(r2);
    std::vector<std::uint8_t> fills;
    for (int i = 0; i < 2; ++i) {
        auto message = co_await receive();
        CO_ASSERT_OK(message);
        CO_ASSERT_TRUE(message->size() == kSize);
        EXPECT_TRUE(std::all_of(message->begin(), message->end(), [&](auto b) { return b == message->front(); }))
            << "message " << i << " mixes two sends";
        fills.push_back(message->front());
    }
    std::sort(fills.begin(), fills.end());
    EXPECT_EQ(fills, (std::vector<std::uint8_t>{0xA1, 0xB2}));
}

}  // namespace zelq_common::testing
