#pragma once

// A byte stream whose peer is a script: its reads hand out the script's bytes in pieces of a
// given size, then end of file; its writes are recorded. The fuzz targets of the proxy
// handshakes run over it, and compare a reading in one piece with a reading in small ones.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "libs/zelq_common/src/byte_stream.hpp"
#include "libs/zelq_common/src/runtime.hpp"

namespace zelq_common::fuzzing {

namespace asio = boost::asio;

struct Script {
    std::vector<std::uint8_t> peer_bytes;
    std::size_t piece = 0;  // the most one read hands out; 0: no limit
    std::vector<std::uint8_t> written;
    bool closed = false;
};

class ScriptedStream final : public byte_stream::ByteStream::Impl {
public:
    ScriptedStream(asio::any_io_executor executor, std::shared_ptr<Script> script)
        : executor_(std::move(executor)), script_(std::move(script)) {}

    asio::any_io_executor get_executor() override { return executor_; }

    void async_read_some(asio::mutable_buffer buffer, byte_stream::IoHandler handler) override {
        const auto& bytes = script_->peer_bytes;
        std::size_t n = std::min(buffer.size(), bytes.size() - offset_);
        if (script_->piece != 0) n = std::min(n, script_->piece);
        if (n != 0) std::memcpy(buffer.data(), bytes.data() + offset_, n);
        offset_ += n;
        const byte_stream::ErrorCode ec = n == 0 && buffer.size() != 0 ? asio::error::eof : byte_stream::ErrorCode{};
        complete(std::move(handler), ec, n);
    }

    void async_write_some(byte_stream::WriteBuffers buffers, byte_stream::IoHandler handler) override {
        std::size_t n = 0;
        for (const auto& b : buffers) {
            const auto* p = static_cast<const std::uint8_t*>(b.data());
            script_->written.insert(script_->written.end(), p, p + b.size());
            n += b.size();
        }
        complete(std::move(handler), {}, n);
    }

    void close() override { script_->closed = true; }
    Result<asio::ip::tcp::endpoint> local_endpoint() override { return asio::ip::tcp::endpoint(); }

private:
    void complete(byte_stream::IoHandler handler, byte_stream::ErrorCode ec, std::size_t n) {
        asio::post(executor_, [h = std::move(handler), ec, n]() mutable { std::move(h)(ec, n); });
    }

    asio::any_io_executor executor_;
    std::shared_ptr<Script> script_;
    std::size_t offset_ = 0;
};

inline byte_stream::ByteStream scripted_stream(asio::any_io_executor executor, std::shared_ptr<Script> script) {
    return byte_stream::ByteStream(std::make_unique<ScriptedStream>(std::move(executor), std::move(script)));
}

// Runs `exchange` (a function of the scripted stream giving a task) on a runtime of its own,
// the peer sending `peer_bytes` in pieces of at most `piece` bytes (0: no limit). Gives the
// task's result and the bytes the exchange wrote.
template <class Exchange>
auto run_scripted(std::span<const std::uint8_t> peer_bytes, std::size_t piece, Exchange exchange) {
    runtime::Runtime runtime;
    auto script = std::make_shared<Script>();
    script->peer_bytes.assign(peer_bytes.begin(), peer_bytes.end());
    script->piece = piece;
    auto result = runtime.block_on(exchange(scripted_stream(runtime.executor(), script)));
    return std::pair{std::move(result), std::move(script->written)};
}

// Everything the stream still delivers, up to its end.
inline runtime::Task<std::vector<std::uint8_t>> read_to_end(byte_stream::ByteStream& stream) {
    std::vector<std::uint8_t> out;
    std::uint8_t buffer[512];
    for (;;) {
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
        out.insert(out.end(), buffer, buffer + n);
        if (ec || n == 0) co_return out;
    }
}

}  // namespace zelq_common::fuzzing
