#include "libs/zelq_common/src/tcp.hpp"

#include <sys/socket.h>

#include "libs/zelq_common/src/byte_stream.hpp"

namespace zelq_common::tcp {

namespace asio = boost::asio;

Result<asio::ip::tcp::socket> new_socket(const asio::any_io_executor& executor, const asio::ip::tcp::endpoint& local) {
    asio::ip::tcp::socket socket(executor);
    boost::system::error_code ec;
    socket.open(local.protocol(), ec);
    if (ec) return fail(byte_stream::io_error(ec));
    socket.non_blocking(true, ec);
    if (ec) return fail(byte_stream::io_error(ec));
    // Failures of the two reuse options do not matter: the bind below says what counts.
    socket.set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>(true), ec);
    socket.set_option(asio::socket_base::reuse_address(true), ec);
    socket.bind(local, ec);
    if (ec) return fail(byte_stream::io_error(ec));
    return socket;
}

}  // namespace zelq_common::tcp
