/*
 * Carries out the client side of a SOCKS5 handshake as a fixed sequence of writes and reads on one
 * stream. handshake checks the caller's input, sends the greeting, reads the proxy's choice of
 * method, runs the password exchange if that was chosen, then sends the CONNECT request and reads
 * its reply. The first error ends the sequence and leaves the stream wherever it had got to, so a
 * failed stream cannot simply be handed to another handshake. Replies are read by exact size, so
 * no byte of the tunnel that follows is consumed.
 */
#include "libs/zelq_common/src/socks5.hpp"

#include <array>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "libs/zelq_common/src/secret.hpp"

namespace zelq_common::socks5 {

namespace asio = boost::asio;
using runtime::Task;

namespace {

constexpr std::uint8_t kVersion = 5;
constexpr std::uint8_t kNoAuth = 0x00;
constexpr std::uint8_t kPasswordAuth = 0x02;
constexpr std::uint8_t kNoAcceptable = 0xFF;
constexpr std::uint8_t kConnect = 0x01;
constexpr std::uint8_t kIpv4 = 0x01;
constexpr std::uint8_t kDomain = 0x03;
constexpr std::uint8_t kIpv6 = 0x04;

// Reply codes of a refused CONNECT.
constexpr std::array<std::string_view, 9> kReplyTexts{
    "succeeded",
    "general SOCKS server failure",
    "connection not allowed by ruleset",
    "network unreachable",
    "host unreachable",
    "connection refused",
    "TTL expired",
    "command not supported",
    "address type not supported",
};

Error invalid(std::string_view text) { return Error::invalid_data(std::string(text)); }

// Completes when the whole span is written or an error occurs. The as_tuple token delivers the
// error as a value, so it comes back as a Result and not as an exception. The span is not copied
// and must stay valid until the await ends.
Task<Result<void>> write_all(byte_stream::ByteStream& stream, std::span<const std::uint8_t> bytes) {
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(bytes.data(), bytes.size()),
                                              asio::as_tuple(asio::use_awaitable));
    if (ec) co_return fail(byte_stream::io_error(ec));
    co_return Result<void>{};
}

// Waits until the span is full; a proxy that closes the connection earlier produces an error, not
// a short result.
Task<Result<void>> read_exact(byte_stream::ByteStream& stream, std::span<std::uint8_t> bytes) {
    auto [ec, n] = co_await asio::async_read(stream, asio::buffer(bytes.data(), bytes.size()),
                                             asio::as_tuple(asio::use_awaitable));
    if (ec) co_return fail(byte_stream::io_error(ec));
    co_return Result<void>{};
}

// Each length travels in a single byte, hence the limit of 255. authenticate relies on this check:
// without it, its casts would cut a longer length down and the proxy would misread the request.
Result<void> check_credentials(const Credentials& c) {
    if (c.username.empty() || c.username.size() > 255)
        return fail(ErrorKind::InvalidInput, "username length should between 1 to 255");
    if (c.password.empty() || c.password.size() > 255)
        return fail(ErrorKind::InvalidInput, "password length should between 1 to 255");
    return {};
}

Task<Result<void>> authenticate(byte_stream::ByteStream& stream, const Credentials& c) {
    // The request holds the password: it lives in a buffer that wipes itself.
    SecretBytes request(3 + c.username.size() + c.password.size());
    // The three extra bytes are the version and the two lengths. User "ab" with password "xyz"
    // becomes 01 02 a b 03 x y z, which is 3 + 2 + 3 = 8 bytes.
    std::uint8_t* p = request.data();
    *p++ = 0x01;
    *p++ = static_cast<std::uint8_t>(c.username.size());
    p = std::copy(c.username.begin(), c.username.end(), p);
    *p++ = static_cast<std::uint8_t>(c.password.size());
    std::copy(c.password.begin(), c.password.end(), p);
    if (auto sent = co_await write_all(stream, request.span()); !sent) co_return sent;

    std::array<std::uint8_t, 2> reply{};
    if (auto got = co_await read_exact(stream, reply); !got) co_return got;
    // The password exchange has a version number of its own, 1, so this is not compared with
    // kVersion.
    if (reply[0] != 0x01) co_return fail(invalid("invalid auth version"));
    if (reply[1] != 0x00) co_return fail(ErrorKind::Other, "password authentication failed");
    co_return Result<void>{};
}

// Expects a host of at most 255 bytes, which handshake has checked, since its length is cast to
// one byte below.
std::vector<std::uint8_t> connect_request(const TargetAddress& target) {
    std::vector<std::uint8_t> out{kVersion, kConnect, 0x00};
    std::uint16_t port = 0;
    if (const auto* ip = std::get_if<asio::ip::tcp::endpoint>(&target)) {
        const auto address = ip->address();
        if (address.is_v4()) {
            out.push_back(kIpv4);
            const auto bytes = address.to_v4().to_bytes();
            out.insert(out.end(), bytes.begin(), bytes.end());
        } else {
            out.push_back(kIpv6);
            const auto bytes = address.to_v6().to_bytes();
            out.insert(out.end(), bytes.begin(), bytes.end());
        }
        port = ip->port();
    } else {
        const auto& domain = std::get<DomainTarget>(target);
        out.push_back(kDomain);
        out.push_back(static_cast<std::uint8_t>(domain.host.size()));
        out.insert(out.end(), domain.host.begin(), domain.host.end());
        port = domain.port;
    }
    // The port goes out high byte first: 443 is 0x01BB and is sent as 01 BB.
    out.push_back(static_cast<std::uint8_t>(port >> 8));
    out.push_back(static_cast<std::uint8_t>(port & 0xFF));
    return out;
}

// The CONNECT reply: its head, then the bound address (skipped), whose length its type gives.
Task<Result<void>> read_reply(byte_stream::ByteStream& stream) {
    std::array<std::uint8_t, 4> head{};
    if (auto got = co_await read_exact(stream, head); !got) co_return got;
    if (head[0] != kVersion) co_return fail(invalid("invalid response version"));
    // Tested before the reserved byte and the address type, so a refusal is reported by its code
    // whatever follows it. Code 5 gives "connection refused"; 9 and above lie outside the table
    // and give "unknown error".
    if (head[1] != 0x00) {
        co_return fail(ErrorKind::Other,
                       head[1] < kReplyTexts.size() ? std::string(kReplyTexts[head[1]]) : std::string("unknown error"));
    }
    if (head[2] != 0x00) co_return fail(invalid("invalid reserved byte"));
    std::size_t rest = 0;
    switch (head[3]) {
        case kIpv4: rest = 4 + 2; break;
        case kIpv6: rest = 16 + 2; break;
        // A name carries its own length byte, which has to be read before the remaining size is
        // known: a 10-byte name leaves 10 + 2 = 12 bytes, the last two being the port.
        case kDomain: {
            std::array<std::uint8_t, 1> len{};
            if (auto got = co_await read_exact(stream, len); !got) co_return got;
            rest = len[0] + 2u;
            break;
        }
        default: co_return fail(invalid("unknown address type"));
    }
    // The bound address is not used, but it must be drained, or the first read from the tunnel
    // would return it as data.
    std::vector<std::uint8_t> bound(rest);
    co_return co_await read_exact(stream, bound);
}

}  // namespace

Task<Result<void>> handshake(byte_stream::ByteStream& stream, const TargetAddress& target,
                             std::optional<Credentials> credentials) {
    // Input is checked before any byte is sent, so bad arguments leave the stream untouched.
    if (credentials) {
        if (auto ok = check_credentials(*credentials); !ok) co_return ok;
    }
    if (const auto* domain = std::get_if<DomainTarget>(&target); domain && domain->host.size() > 255)
        co_return fail(ErrorKind::InvalidInput, "overlong domain");

    // The bytes are 05 02 00 02 with credentials and 05 01 00 without: version, number of methods,
    // methods.
    std::vector<std::uint8_t> greeting{kVersion};
    if (credentials) greeting.insert(greeting.end(), {2, kNoAuth, kPasswordAuth});
    else greeting.insert(greeting.end(), {1, kNoAuth});
    if (auto sent = co_await write_all(stream, greeting); !sent) co_return sent;

    std::array<std::uint8_t, 2> choice{};
    if (auto got = co_await read_exact(stream, choice); !got) co_return got;
    if (choice[0] != kVersion) co_return fail(invalid("invalid response version"));
    if (choice[1] == kNoAcceptable) co_return fail(ErrorKind::Other, "no acceptable auth methods");
    // A proxy that picks password authentication when it was not offered falls into the next
    // branch and is refused. One that picks no authentication goes straight on to CONNECT, even if
    // credentials were given.
    if (choice[1] == kPasswordAuth && credentials) {
        if (auto ok = co_await authenticate(stream, *credentials); !ok) co_return ok;
    } else if (choice[1] != kNoAuth) {
        co_return fail(invalid("unknown auth method"));
    }

    if (auto sent = co_await write_all(stream, connect_request(target)); !sent) co_return sent;
    co_return co_await read_reply(stream);
}

}  // namespace zelq_common::socks5
