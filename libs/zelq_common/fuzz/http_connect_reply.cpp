// Fuzzes the CONNECT reply reader of the HTTP proxy client. The first byte picks whether the
// proxy has credentials and the size of the pieces its reply arrives in; the rest is what the
// proxy sends. Whatever the pieces, the outcome is the one of a reading in one piece (only
// the byte count of an overlong head may differ); on success the head is a 200 head of at
// most 4096 bytes that ends the first time a line ends a blank line, and the tunnel then
// delivers exactly the bytes behind it. The request is the one the client builds.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

#include "libs/zelq_common/fuzz/scripted_stream.hpp"
#include "libs/zelq_common/src/http_head.hpp"
#include "libs/zelq_common/src/proxy.hpp"

namespace proxy = zelq_common::proxy;
namespace fuzzing = zelq_common::fuzzing;
namespace byte_stream = zelq_common::byte_stream;
using zelq_common::runtime::Task;

namespace {

struct Outcome {
    std::optional<proxy::ProxyError> error;
    std::vector<std::uint8_t> tunnel;
    std::vector<std::uint8_t> request;
};

Outcome run(const proxy::Proxy& p, std::span<const std::uint8_t> reply, std::size_t piece) {
    auto [out, written] = fuzzing::run_scripted(reply, piece, [&](byte_stream::ByteStream stream) -> Task<Outcome> {
        Outcome o;
        const proxy::TargetAddress target = zelq_common::socks5::DomainTarget{"echo.test", 21116};
        auto tunnel = co_await proxy::http_connect(std::move(stream), p, target);
        if (!tunnel) o.error = tunnel.error();
        else o.tunnel = co_await fuzzing::read_to_end(*tunnel);
        co_return o;
    });
    out.request = std::move(written);
    return out;
}

// Where the head ends: after the first line that completes a blank line ("\r\n\r\n").
std::size_t head_end(std::string_view reply) {
    for (std::size_t at = reply.find('\n'); at != std::string_view::npos; at = reply.find('\n', at + 1)) {
        if (at + 1 >= 4 && reply.substr(at - 3, 4) == "\r\n\r\n") return at + 1;
    }
    return std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    proxy::Proxy p{proxy::Http{"proxy.test:3128", std::nullopt}, 1000};
    if (data[0] & 0x80) p.set_auth("user", "pass:word");
    const std::size_t piece = (data[0] & 0x7F) == 0 ? 0 : (data[0] & 0x7F);
    const std::span<const std::uint8_t> reply(data + 1, size - 1);

    const Outcome whole = run(p, reply, 0);
    const Outcome pieces = run(p, reply, piece);
    const auto request = proxy::connect_request(p, "echo.test", 21116);
    if (whole.request != std::vector<std::uint8_t>(request.data(), request.data() + request.size())) std::abort();
    if (pieces.request != whole.request) std::abort();
    if (whole.error.has_value() != pieces.error.has_value()) std::abort();
    if (whole.error) {
        if (whole.error->kind() != pieces.error->kind()) std::abort();
        if (whole.error->kind() != proxy::ProxyError::Kind::MaximumResponseHeaderLengthExceeded &&
            !(*whole.error == *pieces.error))
            std::abort();
        return 0;
    }
    const std::string_view text(reinterpret_cast<const char*>(reply.data()), reply.size());
    const std::size_t end = head_end(text);
    if (end == std::string_view::npos || end > proxy::kMaxResponseHeaderLength) std::abort();
    const auto head = zelq_common::http_head::parse_response(text.substr(0, end));
    if (!head || !head->code || *head->code != 200) std::abort();
    if (!std::equal(whole.tunnel.begin(), whole.tunnel.end(), reply.begin() + end, reply.end())) std::abort();
    if (pieces.tunnel != whole.tunnel) std::abort();
    return 0;
}
