#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/role.hpp>

#include "libs/zelq_common/src/error.hpp"

namespace zelq_common::byte_stream {

namespace asio = boost::asio;
using ErrorCode = boost::system::error_code;

// The project error of a failed socket, TLS or stream operation: the kind follows the cause,
// the text is the operation's own message.
Error io_error(const ErrorCode& ec);

using IoHandler = asio::any_completion_handler<void(ErrorCode, std::size_t)>;
using TeardownHandler = asio::any_completion_handler<void(ErrorCode)>;

// The buffers of one write handed down at once; a longer sequence is written in turns,
// which a write_some may always do.
struct WriteBuffers {
    static constexpr std::size_t kMax = 16;
    std::array<asio::const_buffer, kMax> items{};
    std::size_t count = 0;

    const asio::const_buffer* begin() const { return items.data(); }
    const asio::const_buffer* end() const { return items.data() + count; }
};

// One connected byte stream behind one interface: a TCP socket, a TLS stream over it, or a
// proxied stream. It is an Asio async stream, so the framing layer and the WebSocket client
// both run over it, whatever lies underneath.
class ByteStream {
public:
    using executor_type = asio::any_io_executor;

    class Impl {
    public:
        virtual ~Impl() = default;
        virtual executor_type get_executor() = 0;
        virtual void async_read_some(asio::mutable_buffer buffer, IoHandler handler) = 0;
        virtual void async_write_some(WriteBuffers buffers, IoHandler handler) = 0;
        // Ends the connection after a WebSocket close; never waits for the peer.
        virtual void close() = 0;
        // The local address of the TCP socket underneath.
        virtual Result<asio::ip::tcp::endpoint> local_endpoint() = 0;
    };

    // Empty: only a placeholder to move a stream into (async results need one).
    ByteStream() = default;
    explicit ByteStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

    // Wraps any Asio stream whose lowest layer is a TCP socket; `keep_alive` (a TLS
    // configuration, say) lives as long as the stream.
    template <class Stream>
        requires(!std::same_as<std::remove_cvref_t<Stream>, ByteStream>)
    static ByteStream wrap(Stream stream, std::shared_ptr<void> keep_alive = {});

    ByteStream(ByteStream&&) noexcept = default;
    ByteStream& operator=(ByteStream&&) noexcept = default;
    ~ByteStream() = default;

    executor_type get_executor() { return impl_->get_executor(); }

    template <class MutableBufferSequence, class Token>
    auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
        asio::mutable_buffer first;
        for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
            first = *it;
            if (first.size() != 0) break;
        }
        return asio::async_initiate<Token, void(ErrorCode, std::size_t)>(
            [](auto handler, Impl* impl, asio::mutable_buffer b) { impl->async_read_some(b, IoHandler(std::move(handler))); },
            token, impl_.get(), first);
    }

    template <class ConstBufferSequence, class Token>
    auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
        WriteBuffers out;
        for (auto it = asio::buffer_sequence_begin(buffers);
             it != asio::buffer_sequence_end(buffers) && out.count < WriteBuffers::kMax; ++it) {
            asio::const_buffer b = *it;
            if (b.size() != 0) out.items[out.count++] = b;
        }
        return asio::async_initiate<Token, void(ErrorCode, std::size_t)>(
            [](auto handler, Impl* impl, WriteBuffers b) { impl->async_write_some(b, IoHandler(std::move(handler))); },
            token, impl_.get(), out);
    }

    void close() {
        if (impl_) impl_->close();
    }
    Result<asio::ip::tcp::endpoint> local_endpoint() { return impl_->local_endpoint(); }

private:
    std::unique_ptr<Impl> impl_;
};

namespace detail {

template <class Stream>
class StreamImpl final : public ByteStream::Impl {
public:
    StreamImpl(Stream stream, std::shared_ptr<void> keep_alive)
        : keep_alive_(std::move(keep_alive)), stream_(std::move(stream)) {}

    ByteStream::executor_type get_executor() override { return stream_.get_executor(); }
    void async_read_some(asio::mutable_buffer buffer, IoHandler handler) override {
        stream_.async_read_some(buffer, std::move(handler));
    }
    void async_write_some(WriteBuffers buffers, IoHandler handler) override {
        stream_.async_write_some(buffers, std::move(handler));
    }
    void close() override {
        ErrorCode ignored;
        auto& socket = stream_.lowest_layer();
        socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
    }
    Result<asio::ip::tcp::endpoint> local_endpoint() override {
        ErrorCode ec;
        auto endpoint = stream_.lowest_layer().local_endpoint(ec);
        if (ec) return fail(io_error(ec));
        return endpoint;
    }

private:
    std::shared_ptr<void> keep_alive_;  // destroyed after the stream
    Stream stream_;
};

}  // namespace detail

template <class Stream>
    requires(!std::same_as<std::remove_cvref_t<Stream>, ByteStream>)
ByteStream ByteStream::wrap(Stream stream, std::shared_ptr<void> keep_alive) {
    return ByteStream(std::make_unique<detail::StreamImpl<Stream>>(std::move(stream), std::move(keep_alive)));
}

// A stream that first hands out bytes already read from it (a proxy's reply arrives in the
// same reads as the first tunnel bytes), then reads on.
ByteStream with_prefix(ByteStream inner, std::vector<std::uint8_t> prefix);

// The WebSocket client's hooks, found by argument-dependent lookup: closing on a time-out
// and the teardown after a close.
inline void beast_close_socket(ByteStream& stream) { stream.close(); }

void teardown(boost::beast::role_type role, ByteStream& stream, ErrorCode& ec);

template <class Handler>
void async_teardown(boost::beast::role_type, ByteStream& stream, Handler&& handler) {
    stream.close();
    asio::post(stream.get_executor(), [h = std::forward<Handler>(handler)]() mutable { std::move(h)(ErrorCode{}); });
}

}  // namespace zelq_common::byte_stream
