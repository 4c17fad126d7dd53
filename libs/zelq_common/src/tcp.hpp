#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "libs/zelq_common/src/error.hpp"

namespace zelq_common::tcp {

// An unconnected, non-blocking TCP socket of the address's family with SO_REUSEPORT and
// SO_REUSEADDR set, bound to `local` (which may have port 0), so several sockets can share
// one local address and port in turn.
Result<boost::asio::ip::tcp::socket> new_socket(const boost::asio::any_io_executor& executor,
                                                const boost::asio::ip::tcp::endpoint& local);

}  // namespace zelq_common::tcp
