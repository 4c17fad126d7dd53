// Fuzzes the SOCKS5 client's reading of the proxy's replies (method choice, authentication
// answer, CONNECT reply). The first byte picks credentials, the kind of target and the size
// of the pieces the replies arrive in; the rest is what the proxy sends. Whatever the pieces,
// the outcome is the one of a reading in one piece; a handshake that succeeds has read
// exactly the replies (their lengths follow from RFC 1928 and 1929), so the tunnel delivers
// the rest of the bytes untouched.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "libs/zelq_common/fuzz/scripted_stream.hpp"
#include "libs/zelq_common/src/socks5.hpp"

namespace socks5 = zelq_common::socks5;
namespace fuzzing = zelq_common::fuzzing;
namespace byte_stream = zelq_common::byte_stream;
namespace asio = boost::asio;
using zelq_common::runtime::Task;

namespace {

struct Outcome {
    std::optional<std::string> error;
    std::vector<std::uint8_t> tunnel;
    std::vector<std::uint8_t> written;
    bool operator==(const Outcome&) const = default;
};

Outcome run(const socks5::TargetAddress& target, std::optional<socks5::Credentials> credentials,
            std::span<const std::uint8_t> replies, std::size_t piece) {
    auto [out, written] = fuzzing::run_scripted(replies, piece, [&](byte_stream::ByteStream stream) -> Task<Outcome> {
        Outcome o;
        auto done = co_await socks5::handshake(stream, target, credentials);
        if (!done) o.error = done.error().text();
        else o.tunnel = co_await fuzzing::read_to_end(stream);
        co_return o;
    });
    out.written = std::move(written);
    return out;
}

// The length of the replies of a successful handshake, read by the RFC's rules.
std::optional<std::size_t> replies_length(std::span<const std::uint8_t> r, bool credentials) {
    std::size_t at = 2;
    if (r.size() < at) return std::nullopt;
    if (r[1] == 0x02 && credentials) at += 2;
    const std::size_t head = at;
    if (r.size() < head + 5) return std::nullopt;
    switch (r[head + 3]) {
        case 0x01: return head + 4 + 4 + 2;
        case 0x04: return head + 4 + 16 + 2;
        case 0x03: return head + 4 + 1 + r[head + 4] + 2;
        default: return std::nullopt;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const bool with_credentials = (data[0] & 0x80) != 0;
    const std::size_t piece = data[0] & 0x0F;
    socks5::TargetAddress target;
    switch ((data[0] >> 4) & 3) {
        case 0: target = socks5::DomainTarget{"echo.test", 21116}; break;
        case 1: target = asio::ip::tcp::endpoint(asio::ip::make_address("192.0.2.7"), 80); break;
        default: target = asio::ip::tcp::endpoint(asio::ip::make_address("2001:db8::1"), 443); break;
    }
    std::optional<socks5::Credentials> credentials;
    if (with_credentials) credentials = socks5::Credentials{"user", "secret"};
    const std::span<const std::uint8_t> replies(data + 1, size - 1);

    const Outcome whole = run(target, credentials, replies, 0);
    if (!(run(target, credentials, replies, piece) == whole)) std::abort();
    if (whole.error) return 0;
    const auto length = replies_length(replies, with_credentials);
    if (!length || *length > replies.size()) std::abort();
    if (!std::equal(whole.tunnel.begin(), whole.tunnel.end(), replies.begin() + *length, replies.end())) std::abort();
    return 0;
}
