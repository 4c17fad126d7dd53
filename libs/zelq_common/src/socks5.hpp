#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/ip/tcp.hpp>

#include "libs/zelq_common/src/byte_stream.hpp"
#include "libs/zelq_common/src/error.hpp"
#include "libs/zelq_common/src/runtime.hpp"

namespace zelq_common::socks5 {

// A host name with a port, for the proxy to resolve.
struct DomainTarget {
    std::string host;  // at most 255 bytes
    std::uint16_t port = 0;
    bool operator==(const DomainTarget&) const = default;
};

// The far end of a tunnel: an IP socket address, or a name the proxy resolves.
using TargetAddress = std::variant<boost::asio::ip::tcp::endpoint, DomainTarget>;

// User name and password authentication (RFC 1929); both 1 to 255 bytes.
struct Credentials {
    std::string_view username;
    std::string_view password;
};

// The client side of the SOCKS5 handshake (RFC 1928) over a connection to the proxy, up to
// a successful CONNECT reply; the stream then carries the tunnel. With credentials the
// greeting offers no authentication and user name and password; without, only the first.
runtime::Task<Result<void>> handshake(byte_stream::ByteStream& stream, const TargetAddress& target,
                                      std::optional<Credentials> credentials);

}  // namespace zelq_common::socks5
