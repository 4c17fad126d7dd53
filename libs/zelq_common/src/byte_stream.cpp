/*
 * Turns Asio error codes into project errors, and lets a stream replay bytes that were read from
 * it too early. The replaying wrapper owns the inner stream: reads drain the saved bytes first and
 * then go to the inner stream, while writes, close and the endpoint query go straight through.
 */
#include "libs/zelq_common/src/byte_stream.hpp"

#include <algorithm>
#include <cstring>

namespace zelq_common::byte_stream {

namespace {

// Completes `handler` from the stream's executor, never inside the initiating call.
void complete_later(asio::any_io_executor executor, IoHandler handler, ErrorCode ec, std::size_t n) {
    asio::post(executor, [h = std::move(handler), ec, n]() mutable { std::move(h)(ec, n); });
}

class PrefixedImpl final : public ByteStream::Impl {
public:
    PrefixedImpl(ByteStream inner, std::vector<std::uint8_t> prefix)
        : inner_(std::move(inner)), prefix_(std::move(prefix)) {}

    ByteStream::executor_type get_executor() override { return inner_.get_executor(); }

    void async_read_some(asio::mutable_buffer buffer, IoHandler handler) override {
        if (offset_ < prefix_.size()) {
            // With 10 saved bytes and a 4-byte buffer, reads give 4, 4 and 2. The last one stays
            // short instead of waiting on the inner stream, which may have nothing to send yet.
            const std::size_t n = std::min(buffer.size(), prefix_.size() - offset_);
            std::memcpy(buffer.data(), prefix_.data() + offset_, n);
            offset_ += n;
            if (offset_ == prefix_.size()) {
                // clear() alone keeps the capacity, so shrink_to_fit() asks for the memory back
                // for the rest of the connection.
                prefix_.clear();
                prefix_.shrink_to_fit();
                offset_ = 0;
            }
            complete_later(inner_.get_executor(), std::move(handler), {}, n);
            return;
        }
        inner_.async_read_some(buffer, std::move(handler));
    }

    void async_write_some(WriteBuffers buffers, IoHandler handler) override {
        inner_.async_write_some(buffers, std::move(handler));
    }

    void close() override { inner_.close(); }
    Result<asio::ip::tcp::endpoint> local_endpoint() override { return inner_.local_endpoint(); }

private:
    ByteStream inner_;
    std::vector<std::uint8_t> prefix_;
    std::size_t offset_ = 0;
};

}  // namespace

// End of file counts as BrokenPipe, and a code not listed here becomes Other.
Error io_error(const ErrorCode& ec) {
    namespace error = asio::error;
    ErrorKind kind = ErrorKind::Other;
    if (ec == error::timed_out) kind = ErrorKind::TimedOut;
    else if (ec == error::connection_reset || ec == error::broken_pipe || ec == error::eof)
        kind = ErrorKind::BrokenPipe;
    else if (ec == error::invalid_argument) kind = ErrorKind::InvalidInput;
    else if (ec == error::host_not_found || ec == error::not_found) kind = ErrorKind::NotFound;
    return Error(kind, ec.message());
}

ByteStream with_prefix(ByteStream inner, std::vector<std::uint8_t> prefix) {
    if (prefix.empty()) return inner;
    return ByteStream(std::make_unique<PrefixedImpl>(std::move(inner), std::move(prefix)));
}

void teardown(boost::beast::role_type, ByteStream& stream, ErrorCode& ec) {
    stream.close();
    // close() reports no error, so an old value in ec must be cleared or the caller would see a
    // failure.
    ec = {};
}

}  // namespace zelq_common::byte_stream
