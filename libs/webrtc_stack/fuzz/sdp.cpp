// Fuzzes the session-description reader and the readers of what a remote description
// carries (the data-channel section's parameters, DTLS fingerprints, ICE candidates). A
// description that parses writes out to text that parses to the same description (the same
// written text) and fixes the same remote parameters; every candidate and fingerprint that
// reads writes back to itself. The whole text is tried as a candidate line too.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "libs/webrtc_stack/src/dtls.hpp"
#include "libs/webrtc_stack/src/session.hpp"
#include "libs/webrtc_stack/webrtc_stack.hpp"

namespace sdp = webrtc_stack::sdp;
namespace ice = webrtc_stack::ice;
namespace dtls = webrtc_stack::dtls;
namespace session = webrtc_stack::session;

namespace {

void check_candidate(std::string_view line) {
    auto candidate = ice::Candidate::unmarshal(line);
    if (!candidate) return;
    // A related port comes out only with its related address; alone it says nothing. A
    // foundation that begins like the prefixes the reader drops cannot come back.
    if (!candidate->related_address) candidate->related_port = 0;
    if (candidate->foundation.starts_with("a=") || candidate->foundation.starts_with("candidate:")) return;
    const auto again = ice::Candidate::unmarshal(candidate->marshal());
    if (!again || !(*again == *candidate)) std::abort();
    const auto json = candidate->to_json();
    if (json) {
        const auto from_json = ice::Candidate::unmarshal(json->candidate);
        if (!from_json || !(*from_json == *candidate)) std::abort();
    }
}

bool same(const session::RemoteParameters& a, const session::RemoteParameters& b) {
    return a.mid == b.mid && a.ufrag == b.ufrag && a.pwd == b.pwd && a.fingerprints == b.fingerprints &&
           a.setup == b.setup && a.sctp_port == b.sctp_port && a.max_message_size == b.max_message_size &&
           a.max_datagram_size == b.max_datagram_size && a.candidates == b.candidates &&
           a.end_of_candidates == b.end_of_candidates;
}

void check_remote(const sdp::SessionDescription& description, const sdp::SessionDescription& written) {
    const auto p = session::remote_parameters(description);
    const auto q = session::remote_parameters(written);
    if (p.has_value() != q.has_value()) std::abort();
    if (!p) {
        if (p.error().text() != q.error().text()) std::abort();
        return;
    }
    if (!same(*p, *q)) std::abort();
    for (const auto& f : p->fingerprints) {
        const auto again = dtls::parse_fingerprint(f.algorithm + " " + f.value);
        if (!again || !(*again == f)) std::abort();
    }
    for (const auto& c : p->candidates) check_candidate(c);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    check_candidate(text);
    const auto description = sdp::parse(text);
    if (!description) return 0;
    const std::string written = sdp::marshal(*description);
    const auto again = sdp::parse(written);
    if (!again || sdp::marshal(*again) != written) std::abort();
    check_remote(*description, *again);
    return 0;
}
