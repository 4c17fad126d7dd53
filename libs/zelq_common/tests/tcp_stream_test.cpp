/*
 * Runs FramedStream and the Stream wrapper against peers on real loopback sockets. A
 * LoopbackServer plays the peer with a coroutine, the client side runs inside runtime::block_on,
 * and the results show how bytes on the wire become frames, ends or errors. Raw peers write header
 * bytes by hand: the low two bits of the first byte choose the header size and the bits above them
 * hold the payload length. Name look-ups go through a replaceable resolver, which has to be put
 * back after a test. Connecting comes first, then set_key or set_send_timeout, then sending and
 * receiving.
 */
#include "libs/zelq_common/src/tcp.hpp"

#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "libs/zelq_common/src/lib.hpp"
#include "libs/zelq_common/src/resolver.hpp"
#include "libs/zelq_common/src/stream.hpp"
#include "libs/zelq_common/testing/co_assert.hpp"
#include "libs/zelq_common/testing/echo_peers.hpp"
#include "libs/zelq_common/testing/fake_resolver.hpp"
#include "libs/zelq_common/testing/loopback_server.hpp"
#include "libs/zelq_common/testing/peers.hpp"

namespace zelq_common::tcp {
namespace {

namespace asio = boost::asio;
using runtime::Task;
using testing::LoopbackServer;
using Socket = asio::ip::tcp::socket;

// A literal passed here ends at its first zero byte, so raw frames given as text cannot contain
// one.
std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// The bytes are taken by value so that they live in the coroutine frame until the write is done.
// as_tuple turns a write error into a returned value, which is dropped, so a client that has
// already gone does not throw here.
Task<void> write_raw(Socket& socket, std::vector<std::uint8_t> bytes) {
    co_await asio::async_write(socket, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
}

TEST(FramedStream, NothingListeningFailsWithTheTarget) {
    const testing::RefusingPort refusing;
    const auto port = refusing.port();
    const std::string target = "127.0.0.1:" + std::to_string(port);
    auto by_text = runtime::block_on(FramedStream::connect(target, std::nullopt, 1000));
    ASSERT_FALSE(by_text);
    EXPECT_EQ(by_text.error().text(), "Failed to connect to " + target);

    // The address overload has to report the target in the same form as text would give it, with
    // brackets around an IPv6 address so that the port stays readable.
    const Endpoint v6(asio::ip::make_address("::1"), port);
    auto by_address = runtime::block_on(FramedStream::connect(v6, std::nullopt, 1000));
    ASSERT_FALSE(by_address);
    EXPECT_EQ(by_address.error().text(), "Failed to connect to [::1]:" + std::to_string(port));
}

TEST(FramedStream, TheSecondResolvedCandidateConnects) {
    LoopbackServer server(testing::framed_echo());  // on 127.0.0.1 only: ::1 refuses
    testing::ScopedResolver names({{"dual.test", {"::1", "127.0.0.1"}}});
    // The lambda is called at once, and its closure lives until the whole statement ends. That
    // keeps the reference captures valid while block_on drives the coroutine.
    runtime::block_on([&]() -> Task<void> {
        auto stream = co_await FramedStream::connect("dual.test:" + std::to_string(server.port()), std::nullopt, 2000);
        // A coroutine cannot use the plain return inside gtest's ASSERT macros, so fatal checks in
        // coroutines use the CO_ASSERT forms.
        CO_ASSERT_TRUE(stream);
        // Without a local address the IPv4 candidate is reached from 0.0.0.0:0.
        EXPECT_TRUE(stream->local_addr().address().is_v4());
        EXPECT_NE(stream->local_addr().port(), 0);
        EXPECT_FALSE(stream->has_key());
        // The 2000 given to connect limits connecting only; it does not become the send limit,
        // which starts at 0.
        EXPECT_EQ(stream->send_timeout(), 0u);
    }());
    // One look-up serves both candidates, and the resolver sees the host without its port.
    EXPECT_EQ(names.lookups(), std::vector<std::string>{"dual.test"});

    auto unknown = runtime::block_on(FramedStream::connect("nowhere.test:1", std::nullopt, 2000));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().text(), "failed to lookup address information: Name or service not known");
}

// A look-up that hangs until the test lets it go.
class HangingResolver final : public resolver::Resolver {
public:
    // Blocks the calling thread itself, not just a coroutine, as a system look-up can. The
    // predicate covers both a spurious wake-up and a release that came before the wait.
    Result<resolver::Endpoints> lookup(const std::string&, std::uint16_t) override {
        std::unique_lock guard(lock_);
        released_.wait(guard, [this] { return released; });
        return fail(ErrorKind::Other, "released");
    }
    void release() {
        // The flag changes under the lock, so a look-up between testing it and going to sleep
        // cannot miss the notification.
        std::lock_guard guard(lock_);
        released = true;
        released_.notify_all();
    }

private:
    std::mutex lock_;
    std::condition_variable released_;
    bool released = false;
};

TEST(FramedStream, AHangingLookUpLeavesTheRuntimeFreeForATimeLimit) {
    auto hanging = std::make_shared<HangingResolver>();
    auto previous = resolver::set_resolver(hanging);
    // The outer limit of 100 is shorter than connect's own 1000, so it is the one that ends the
    // wait while the look-up is still blocked.
    auto limited = runtime::block_on(timeout(100, FramedStream::connect("stuck.test:1", std::nullopt, 1000)));
    ASSERT_FALSE(limited);
    EXPECT_EQ(limited.error().text(), "deadline has elapsed");
    // Lets the blocked look-up return; otherwise its thread would stay in the wait.
    hanging->release();
    // Puts back the resolver that set_resolver handed over, so later tests do not look names up
    // through the hanging one.
    resolver::set_resolver(previous);
}

TEST(FramedStream, ConnectsToIpv6FromTheUnspecifiedIpv6Address) {
    LoopbackServer server(testing::framed_echo(), /*ipv6=*/true);
    runtime::block_on([&]() -> Task<void> {
        // With no local address given, the family of the local end follows the target.
        auto stream = co_await FramedStream::connect(server.endpoint(), std::nullopt, 2000);
        CO_ASSERT_TRUE(stream);
        EXPECT_TRUE(stream->local_addr().address().is_v6());
    }());
}

TEST(NewSocket, TwoSocketsBindOneAddressInTurn) {
    runtime::Runtime rt;
    // Port 0 lets the system choose a free port; local_endpoint then gives the real one for the
    // second bind.
    auto first = new_socket(rt.executor(), Endpoint(asio::ip::make_address("127.0.0.1"), 0));
    ASSERT_TRUE(first) << first.error().text();
    const Endpoint bound = first->local_endpoint();
    // The first socket is still open here, so this bind succeeds only if new_socket allows an
    // address to be reused.
    auto second = new_socket(rt.executor(), bound);
    ASSERT_TRUE(second) << second.error().text();
    EXPECT_EQ(second->local_endpoint(), bound);
}

TEST(FramedStream, EndsCleanlyBetweenFramesAndWithAnErrorInsideOne) {
    // In these bytes 0x0C is 12: the low bits 00 mean a 1-byte header, and 12 >> 2 gives a payload
    // of 3. The low bits 01 of 0x01 announce a second header byte that never comes.
    struct Case {
        std::vector<std::uint8_t> sent;  // then the peer closes
        bool ends_clean;
    } cases[] = {
        {{0x0C, 'a', 'b', 'c'}, true},           // one whole frame
        {{0x0C, 'a', 'b', 'c', 0x0C, 'x'}, false},  // a payload cut short
        {{0x0C, 'a', 'b', 'c', 0x01}, false},    // half of a 2-byte header
    };
    for (const auto& c : cases) {
        // The handler owns a copy of the bytes. Its socket is a by-value parameter, so it closes
        // when the coroutine finishes, and that close is the end the client sees.
        LoopbackServer server([bytes = c.sent](Socket socket) -> Task<void> { co_await write_raw(socket, bytes); });
        auto outcome = runtime::block_on([&]() -> Task<std::vector<Result<std::optional<bytes_codec::BytesMut>>>> {
            auto stream = co_await FramedStream::connect(server.endpoint(), std::nullopt, 2000);
            std::vector<Result<std::optional<bytes_codec::BytesMut>>> got;
            // Three reads per case: the whole frame, then the end or the error, then one more to
            // show what an ended stream gives.
            for (int i = 0; i < 3; ++i) got.push_back(co_await stream->next());
            co_return got;
        }());
        ASSERT_TRUE(outcome[0]) << outcome[0].error().text();
        ASSERT_TRUE(*outcome[0]);
        EXPECT_EQ((*outcome[0])->view(), "abc");
        if (c.ends_clean) {
            // A clean end is a successful result holding no frame, which is different from a
            // failed result.
            ASSERT_TRUE(outcome[1]);
            EXPECT_FALSE(*outcome[1]);
        } else {
            ASSERT_FALSE(outcome[1]);
            EXPECT_EQ(outcome[1].error().text(), "bytes remaining on stream");
        }
        // Once ended, a stream only gives none.
        ASSERT_TRUE(outcome[2]);
        EXPECT_FALSE(*outcome[2]);
    }
}

TEST(FramedStream, AKeyedFrameIsSixteenBytesLonger) {
    // Atomic because the server's handler may still be running when the test starts to read it.
    std::atomic<std::size_t> header_value{0};
    LoopbackServer server([&](Socket socket) -> Task<void> {
        std::array<std::uint8_t, 2> header{};
        co_await asio::async_read(socket, asio::buffer(header), asio::as_tuple(asio::use_awaitable));
        // Two header bytes in little-endian order. For 116 the header is 116 * 4 + 1 = 465, sent
        // as 0xD1 0x01; shifting 465 right by 2 drops the size bits and gives 116 again.
        header_value = (header[0] | (header[1] << 8)) >> 2;
    });
    runtime::block_on([&]() -> Task<void> {
        auto framed = co_await FramedStream::connect(server.endpoint(), std::nullopt, 2000);
        stream::Stream stream(std::move(*framed));
        auto key = testing::test_key(1);
        EXPECT_TRUE(stream.set_key(key.key, true, key.transcript));
        const std::vector<std::uint8_t> message(100, 0x33);  // 100 bytes: a 2-byte header
        EXPECT_TRUE(co_await stream.send_bytes(message));
    }());
    // The server's frame has been read once the client is done.
    for (int i = 0; i < 500 && header_value == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // 100 bytes of message plus 16 of sealing: the header counts the sealed length, not the plain
    // one.
    EXPECT_EQ(header_value.load(), 116u);
}

TEST(FramedStream, AnAbandonedReceiveKeepsItsBytes) {
    // Half a frame, then the rest once the client says so.
    LoopbackServer server([](Socket socket) -> Task<void> {
        // 0x18 is 24, and 24 >> 2 promises 6 payload bytes, of which only 3 follow for now.
        co_await write_raw(socket, bytes_of("\x18hel"));
        std::array<std::uint8_t, 1> go{};
        co_await asio::async_read(socket, asio::buffer(go), asio::as_tuple(asio::use_awaitable));
        co_await write_raw(socket, bytes_of("lo!"));
        // Waiting for a byte that is not sent keeps the socket open until the client leaves, so
        // the client meets no end of stream while it reads.
        std::array<std::uint8_t, 1> rest{};
        co_await asio::async_read(socket, asio::buffer(rest), asio::as_tuple(asio::use_awaitable));
    });
    runtime::block_on([&]() -> Task<void> {
        auto framed = co_await FramedStream::connect(server.endpoint(), std::nullopt, 2000);
        stream::Stream stream(std::move(*framed));
        // Running out of time is not an error here: the result succeeds with no frame, and the
        // partial frame stays buffered.
        auto none = co_await stream.next_timeout(100);
        CO_ASSERT_TRUE(none);
        EXPECT_FALSE(*none);
        // An empty message still has a header, and that single byte is what the server waits for.
        EXPECT_TRUE(co_await stream.send_bytes(bytes_of("")));  // the 1-byte frame "go"
        // Gives the second half time to arrive, because the next receive has a limit of 0 and
        // cannot wait for it.
        co_await sleep(0.3f);
        // The rest is there when the time is already up: it is still taken.
        auto message = co_await stream.next_timeout(0);
        CO_ASSERT_TRUE(message && *message);
        // The "hel" read during the abandoned receive is joined with "lo!"; had it been dropped,
        // the frame would no longer line up.
        EXPECT_EQ((*message)->view(), "hello!");
    }());
}

TEST(FramedStream, ASendCutShortBreaksTheStream) {
    // A reader that never reads: the socket buffers fill and the send cannot finish.
    LoopbackServer never(
        [](Socket socket) -> Task<void> {
            // Holding the socket for 30 seconds without reading matters: returning would close it,
            // and the send would fail for that reason instead of its time limit.
            asio::steady_timer wait(socket.get_executor());
            wait.expires_after(std::chrono::seconds(30));
            co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
        });
    runtime::block_on([&]() -> Task<void> {
        auto framed = co_await FramedStream::connect(never.endpoint(), std::nullopt, 2000);
        framed->set_send_timeout(200);
        // 64 << 20 is 67108864 bytes, meant to be far more than the socket buffers take within the
        // limit of 200.
        const std::vector<std::uint8_t> big(64 << 20, 0x55);
        auto sent = co_await framed->send_bytes(big);
        CO_ASSERT_FALSE(sent);
        EXPECT_EQ(sent.error().text(), "deadline has elapsed");
        // Part of the frame may already be on the wire, so anything sent after it would be read as
        // the rest of that payload. The stream therefore refuses further use.
        EXPECT_TRUE(framed->is_broken());
        auto again = co_await framed->send_bytes(bytes_of("x"));
        CO_ASSERT_FALSE(again);
        EXPECT_EQ(again.error().kind(), ErrorKind::BrokenPipe);
        // The peer sends nothing, so this read returns at once only because the broken state is
        // checked for receiving too.
        auto read = co_await framed->next();
        CO_ASSERT_FALSE(read);
        EXPECT_EQ(read.error().kind(), ErrorKind::BrokenPipe);
    }());
}

TEST(FramedStream, EchoesWithAndWithoutAKey) {
    // No value means plain frames; 0 and 1 are the two key exchange versions.
    for (std::optional<std::uint32_t> version : {std::optional<std::uint32_t>{}, std::optional<std::uint32_t>{0},
                                                 std::optional<std::uint32_t>{1}}) {
        SCOPED_TRACE(version ? std::to_string(*version) : "no key");
        std::optional<testing::ResponderKey> key;
        if (version) key = testing::test_key(*version);
        LoopbackServer server(testing::framed_echo(key));
        runtime::block_on([&]() -> Task<void> {
            auto framed = co_await FramedStream::connect(server.endpoint(), std::nullopt, 2000);
            stream::Stream stream(std::move(*framed));
            if (key) {
                EXPECT_TRUE(stream.set_key(key->key, true, key->transcript));
            }
            // Without a key these sizes sit on the header limits: 63 * 4 = 252 fits one byte, 64 *
            // 4 = 256 needs two, and 70000 * 4 = 280000 no longer fits two. With a key each frame
            // is 16 bytes longer, so 63 goes out as 79.
            const std::vector<std::size_t> sizes{0, 63, 64, 70000};
            for (std::size_t size : sizes) {
                std::vector<std::uint8_t> message(size);
                // The values repeat after 256 bytes, so lost or shifted pieces show up, which a
                // constant fill would hide.
                for (std::size_t i = 0; i < size; ++i) message[i] = static_cast<std::uint8_t>(i);
                EXPECT_TRUE(co_await stream.send_bytes(message));
                auto back = co_await stream.next();
                CO_ASSERT_TRUE(back && *back);
                EXPECT_EQ((*back)->to_vector(), message);
            }
        }());
    }
}

}  // namespace
}  // namespace zelq_common::tcp
