// The texts of the WebRTC transport: endpoint encoding and decoding, the fingerprint that
// keys the peer cache, the ICE server list built from the option, the gathering filter and
// the candidate JSON.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "libs/zelq_common/src/password_security.hpp"
#include "libs/zelq_common/src/webrtc.hpp"
#include "libs/zelq_common/testing/log_capture.hpp"

namespace zelq_common::webrtc {
namespace {

using peer_connection::IceServer;
using peer_connection::RtcSessionDescription;
using peer_connection::SdpType;

std::string json_of(const std::string& endpoint) {
    auto text = parse_endpoint(endpoint);
    EXPECT_TRUE(text) << text.error().text();
    return text ? *text : std::string();
}

std::string base64(std::string_view bytes) {
    return password_security::base64_encode(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

constexpr const char* kOfferWithCandidates =
    "v=0\r\n"
    "o=- 1 2 IN IP4 127.0.0.1\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
    "a=candidate:1 1 udp 2130706431 127.0.0.1 5000 typ host\r\n"
    "a=mid:0\r\n"
    "a=candidate:2 1 udp 1694498815 192.0.2.1 5001 typ srflx raddr 127.0.0.1 rport 5000\r\n"
    "a=candidate:3 1 udp 16777215 192.0.2.9 5002 typ relay raddr 0.0.0.0 rport 0\r\n"
    "a=end-of-candidates\r\n"
    "a=sctp-port:5000\r\n";

constexpr const char* kOfferWithoutCandidates =
    "v=0\r\n"
    "o=- 1 2 IN IP4 127.0.0.1\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
    "a=mid:0\r\n"
    "a=sctp-port:5000\r\n";

TEST(WebrtcEndpoint, EncodingDropsCandidateLinesAndNamesThePolicy) {
    RtcSessionDescription offer{SdpType::Offer, kOfferWithCandidates};
    auto all = encode_endpoint(offer, false);
    ASSERT_TRUE(all);
    EXPECT_TRUE(all->starts_with("webrtc://"));
    const std::string body = R"(,"sdp":"v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n)"
                             R"(m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:0\r\n)"
                             R"(a=sctp-port:5000\r\n","type":"offer"})";
    EXPECT_EQ(json_of(*all), R"({"ice_policy":"all")" + body);

    auto relay = encode_endpoint(offer, true);
    ASSERT_TRUE(relay);
    EXPECT_EQ(json_of(*relay), "{" + body.substr(1));
    // Standard padded Base64 of exactly that text.
    EXPECT_EQ(relay->substr(9), base64("{" + body.substr(1)));
}

TEST(WebrtcEndpoint, EncodingEndsEveryKeptLineWithCrLf) {
    struct Case {
        const char* sdp;
        const char* encoded;
    };
    const std::vector<Case> cases{
        {"v=0\no=- 1 2 IN IP4 0.0.0.0\ns=-\n", "v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\ns=-\r\n"},
        {"v=0\r\ns=-", "v=0\r\ns=-\r\n"},  // the last line without an end
        {"v=0\n\ns=-\n", "v=0\r\n\r\ns=-\r\n"},  // an empty line is kept
        {"a=candidate:1\na=end-of-candidates\n", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        auto endpoint = encode_endpoint(RtcSessionDescription{SdpType::Answer, c.sdp}, true);
        ASSERT_TRUE(endpoint);
        auto description = read_session_description(json_of(*endpoint));
        ASSERT_TRUE(description) << description.error().text();
        EXPECT_EQ(description->sdp, c.encoded) << c.sdp;
        EXPECT_EQ(description->sdp_type, SdpType::Answer);
    }
}

TEST(WebrtcEndpoint, EveryDescriptionTypeTravelsByName) {
    const std::vector<std::pair<SdpType, std::string>> types{{SdpType::Offer, "offer"},
                                                             {SdpType::Answer, "answer"},
                                                             {SdpType::Pranswer, "pranswer"},
                                                             {SdpType::Rollback, "rollback"},
                                                             {SdpType::Unspecified, "Unspecified"}};
    for (const auto& [type, name] : types) {
        auto endpoint = encode_endpoint(RtcSessionDescription{type, kOfferWithoutCandidates}, true);
        ASSERT_TRUE(endpoint);
        const std::string json = json_of(*endpoint);
        EXPECT_TRUE(json.ends_with(R"(","type":")" + name + "\"}")) << json;
        auto read = read_session_description(json);
        ASSERT_TRUE(read) << read.error().text();
        EXPECT_EQ(read->sdp_type, type) << name;
        EXPECT_EQ(read->sdp, kOfferWithoutCandidates);
    }
}

TEST(WebrtcEndpoint, DecodingFailsWithTheThreeTexts) {
    struct Case {
        std::string endpoint;
        const char* error;
    };
    const std::vector<Case> cases{
        {"webrtc:/" + base64("{}"), "Invalid WebRTC endpoint format"},
        {"WEBRTC://" + base64("{}"), "Invalid WebRTC endpoint format"},
        {"", "Invalid WebRTC endpoint format"},
        {"webrtc://!!", "Failed to decode Base64 SDP"},
        {"webrtc://e30", "Failed to decode Base64 SDP"},     // padding left out
        {"webrtc://e31=", "Failed to decode Base64 SDP"},    // bits past the end
        {"webrtc://e30= ", "Failed to decode Base64 SDP"},   // white space
        {"webrtc://e3-=", "Failed to decode Base64 SDP"},    // the URL-safe alphabet
        {"webrtc://" + base64("\xFF\xFE"), "Failed to convert decoded bytes to UTF-8"},
        {"webrtc://" + base64("{\"sdp\":\"\xC0\xAF\"}"), "Failed to convert decoded bytes to UTF-8"},
    };
    for (const auto& c : cases) {
        auto text = parse_endpoint(c.endpoint);
        ASSERT_FALSE(text) << c.endpoint;
        EXPECT_EQ(text.error().text(), c.error) << c.endpoint;
        EXPECT_EQ(text.error().kind(), ErrorKind::InvalidInput) << c.endpoint;
    }
    auto empty = parse_endpoint("webrtc://");
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, "");
    auto braces = parse_endpoint("webrtc://e30=");
    ASSERT_TRUE(braces);
    EXPECT_EQ(*braces, "{}");
}

TEST(WebrtcEndpoint, TheSessionDescriptionNeedsATypeAndAnSdp) {
    struct Case {
        const char* json;
        const char* error;  // empty: read
    };
    const std::vector<Case> cases{
        {R"({"ice_policy":"all","sdp":"v=0","type":"offer"})", ""},
        {R"({"type":"answer","sdp":"v=0","extra":[1,2]})", ""},
        {R"({"sdp":"v=0"})", "missing field `type` at line 1 column 14"},
        {R"({"type":"offer"})", "missing field `sdp` at line 1 column 17"},
        {R"({"type":"Offer","sdp":""})", "unknown variant `Offer`, expected one of `Unspecified`, `offer`, "
                                         "`pranswer`, `answer`, `rollback` at line 1 column 16"},
        {R"("offer")", "invalid type: string \"offer\", expected struct RTCSessionDescription at line 1 column 8"},
    };
    for (const auto& c : cases) {
        auto read = read_session_description(c.json);
        if (std::string_view(c.error).empty()) {
            EXPECT_TRUE(read) << c.json << ": " << read.error().text();
            continue;
        }
        ASSERT_FALSE(read) << c.json;
        EXPECT_EQ(read.error().text(), c.error) << c.json;
        EXPECT_EQ(read.error().kind(), ErrorKind::InvalidData) << c.json;
    }
}

TEST(WebrtcEndpoint, TheFingerprintComesFromTheSessionThenTheApplicationSections) {
    const std::string head = "v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n";
    struct Case {
        std::string rest;
        const char* fingerprint;  // empty: not found
    };
    const std::vector<Case> cases{
        {"a=fingerprint:sha-256 AA:AA\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
         "a=fingerprint:sha-256 BB:BB\r\n",
         "sha-256 AA:AA"},
        {"m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=fingerprint:sha-256 BB:BB\r\n", "sha-256 BB:BB"},
        // A fingerprint without a value is passed over.
        {"a=fingerprint\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=fingerprint\r\n"
         "a=fingerprint:sha-1 CC\r\n",
         "sha-1 CC"},
        // Only application sections count, in order.
        {"m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=fingerprint:sha-256 DD:DD\r\n"
         "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:0\r\n"
         "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=fingerprint:sha-256 EE:EE\r\n",
         "sha-256 EE:EE"},
        {"m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=fingerprint:sha-256 DD:DD\r\n", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        auto fingerprint = sdp_fingerprint(head + c.rest);
        if (std::string_view(c.fingerprint).empty()) {
            ASSERT_FALSE(fingerprint) << c.rest;
            EXPECT_EQ(fingerprint.error().text(), "SDP fingerprint attribute not found");
        } else {
            ASSERT_TRUE(fingerprint) << c.rest << ": " << fingerprint.error().text();
            EXPECT_EQ(*fingerprint, c.fingerprint);
        }
    }
    auto unparsable = sdp_fingerprint("o=- 1 2 IN IP4 0.0.0.0\r\n");
    ASSERT_FALSE(unparsable);
    EXPECT_EQ(unparsable.error().text(), "SDP must begin with v=0");
}

// ---------------------------------------------------------------------------------------
// ICE servers

const IceServer kBuiltIn{{fmt::format("stun:{}:3478", QV_WEBRTC_STUN_HOST_1),
                          fmt::format("stun:{}:19302", QV_WEBRTC_STUN_HOST_2),
                          fmt::format("stun:{}:3478", QV_WEBRTC_STUN_HOST_3),
                          fmt::format("stun:{}:443", QV_WEBRTC_STUN_HOST_4)},
                         "",
                         ""};

bool same(const IceServer& a, const IceServer& b) {
    return a.urls == b.urls && a.username == b.username && a.credential == b.credential;
}

std::string show(const std::vector<IceServer>& servers) {
    std::string out;
    for (const auto& s : servers) {
        out += "[";
        for (const auto& u : s.urls) out += u + " ";
        out += "user=" + s.username + " cred=" + s.credential + "] ";
    }
    return out;
}

struct IceCase {
    std::string option;
    std::vector<IceServer> servers;
    std::vector<std::string> warnings;
};

IceServer url(std::string text, std::string user = "", std::string credential = "") {
    return {{std::move(text)}, std::move(user), std::move(credential)};
}

TEST(WebrtcIceServers, TheOptionTable) {
    const std::vector<IceCase> cases{
        {"", {kBuiltIn}, {}},
        {" , ,, \t", {kBuiltIn}, {}},
        {"stun:stun.example.org", {url("stun:stun.example.org:3478")}, {}},
        {" stun:stun.example.org:19302 ", {url("stun:stun.example.org:19302")}, {}},
        {"STUN:Stun.Example.org:1", {url("stun:Stun.Example.org:1")}, {}},
        {"stuns:stun.example.org:5349?transport=tcp#x", {url("stuns:stun.example.org:5349")}, {}},
        {"stun:host.example:+19302", {url("stun:host.example:19302")}, {}},
        {"stun:[2001:db8::1]:5349", {url("stun:[2001:db8::1]:5349")}, {}},
        {"stun:[2001:db8::1]", {url("stun:[2001:db8::1]:3478")}, {}},
        {"stun:[2001:db8::1]:x", {url("stun:[2001:db8::1]:3478")}, {}},
        {"stun:[2001:db8::1]9", {url("stun:[2001:db8::1]:3478")}, {}},
        {"stun://[2001:db8::2]:5349", {url("stun:[2001:db8::2]:5349")}, {}},
        {"stun://stun.example.org", {url("stun:stun.example.org:3478")}, {}},
        {"stun:2001:db8::1",
         {kBuiltIn},
         {"Ignoring ICE server 2001:db8::1: bracket IPv6 literals as [addr]:port"}},
        {"stun:host.example:99999", {kBuiltIn}, {"Ignoring ICE server host.example:99999: invalid port"}},
        {"stun:host.example:", {kBuiltIn}, {"Ignoring ICE server host.example:: invalid port"}},
        {"stun:host.example:-1", {kBuiltIn}, {"Ignoring ICE server host.example:-1: invalid port"}},
        // Skipped without a word: no URL, another scheme, no host, a port past 16 bits.
        {"stun.example.org:3478", {kBuiltIn}, {}},
        {"http://example.org,ws:host", {kBuiltIn}, {}},
        {"stun:", {kBuiltIn}, {}},
        {"stun://", {kBuiltIn}, {}},
        {"stun://host.example:70000", {kBuiltIn}, {}},
        {"turn:turn.example.org:3478",
         {kBuiltIn},
         {"Ignoring TURN server without credentials: turn:turn.example.org:3478 (use turn://user:pass@host:port)"}},
        {"turns://alice@turn.example.org",
         {kBuiltIn},
         {"Ignoring TURN server without credentials: turns:turn.example.org:3478 (use turns://user:pass@host:port)"}},
        {"turn://alice:s3cret@turn.example.org", {kBuiltIn, url("turn:turn.example.org:3478", "alice", "s3cret")}, {}},
        {"turn://alice:s3cret@turn.example.org:3479?transport=tcp",
         {kBuiltIn, url("turn:turn.example.org:3479", "alice", "s3cret")},
         {}},
        {"turn://user%40corp:p%20w%3A@[2001:db8::3]:3478",
         {kBuiltIn, url("turn:[2001:db8::3]:3478", "user@corp", "p w:")},
         {}},
        {"turn://u:%FF%41@t.example", {kBuiltIn, url("turn:t.example:3478", "u", "\xEF\xBF\xBD" "A")}, {}},
        {"turn://u:p@t.example, stun:s.example",
         {url("turn:t.example:3478", "u", "p"), url("stun:s.example:3478")},
         {}},
    };
    for (const auto& c : cases) {
        testing::LogCapture logs;
        const auto servers = ice_servers(c.option);
        ASSERT_EQ(servers.size(), c.servers.size()) << c.option << ": " << show(servers);
        for (std::size_t i = 0; i < servers.size(); ++i)
            EXPECT_TRUE(same(servers[i], c.servers[i])) << c.option << ": " << show(servers);
        std::vector<std::string> warnings;
        for (const auto& r : logs.records()) {
            if (r.level == log::Level::Warn && r.target == "zelq_common::webrtc") warnings.push_back(r.message);
        }
        EXPECT_EQ(warnings, c.warnings) << c.option;
    }
}

TEST(WebrtcIceServers, GatheringLeavesOutOnlyIpv6LinkLocalAddresses) {
    const std::vector<std::pair<const char*, bool>> cases{
        {"fe80::1", false},     {"fe80::abcd:1%1", false}, {"febf:ffff::1", false}, {"fec0::1", true},
        {"fe7f::1", true},      {"::1", true},             {"2001:db8::1", true},   {"127.0.0.1", true},
        {"169.254.0.1", true},  {"10.0.0.1", true},
    };
    for (const auto& [text, allowed] : cases) {
        boost::system::error_code ec;
        auto address = boost::asio::ip::make_address(text, ec);
        ASSERT_FALSE(ec) << text;
        EXPECT_EQ(ice_address_allowed(address), allowed) << text;
    }
}

TEST(WebrtcCandidates, TheJsonHasFourMembersInOrder) {
    ice::Candidate host;
    host.foundation = "1";
    host.priority = 2130706431;
    host.address = "127.0.0.1";
    host.port = 50000;
    auto init = host.to_json();
    ASSERT_TRUE(init);
    EXPECT_EQ(candidate_json(*init),
              R"({"candidate":"candidate:1 1 udp 2130706431 127.0.0.1 50000 typ host","sdpMid":"",)"
              R"("sdpMLineIndex":0,"usernameFragment":null})");
    ice::CandidateInit odd{"candidate:\"x\"\\", std::nullopt, std::nullopt, "frag"};
    EXPECT_EQ(candidate_json(odd),
              R"({"candidate":"candidate:\"x\"\\","sdpMid":null,"sdpMLineIndex":null,"usernameFragment":"frag"})");
}

}  // namespace
}  // namespace zelq_common::webrtc
