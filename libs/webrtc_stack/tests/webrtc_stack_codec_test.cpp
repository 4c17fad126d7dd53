// The text and binary forms of the data-channel stack: SDP, candidate lines, the channel
// establishment messages, fingerprints, SCTP checksums and what a remote description fixes.

#include <gtest/gtest.h>

#include <usrsctp.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "libs/webrtc_stack/src/checksum.hpp"
#include "libs/webrtc_stack/src/data_channel.hpp"
#include "libs/webrtc_stack/src/dtls.hpp"
#include "libs/webrtc_stack/src/ice.hpp"
#include "libs/webrtc_stack/src/sdp.hpp"
#include "libs/webrtc_stack/src/session.hpp"

namespace webrtc_stack {
namespace {

// Shared by the SDP parsing test and the remote-parameter test, so a changed line here must be
// followed in both. Its lines end in a bare LF, while the writer emits CRLF. The values are picked
// to be told apart: the fingerprint is AA:BB at session level and CC:DD in the media section, the
// mid is "data" and not the default "0", and the message size is 100000 and not the default 65536.
// No a=setup line is present, so the default "actpass" has to show through.
constexpr const char* kOffer =
    "v=0\n"
    "o=- 4611731400430051336 2 IN IP4 127.0.0.1\n"
    "s=-\n"
    "t=0 0\n"
    "a=group:BUNDLE 0\n"
    "a=fingerprint:sha-256 AA:BB\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\n"
    "c=IN IP4 0.0.0.0\n"
    "a=ice-ufrag:abcd\n"
    "a=ice-pwd:0123456789012345678901\n"
    "a=ice-options:trickle\n"
    "a=fingerprint\n"
    "a=fingerprint:sha-256 CC:DD\n"
    "a=mid:data\n"
    "a=sctp-port:5001\n"
    "a=max-message-size:100000\n"
    "a=candidate:1 1 udp 2130706431 127.0.0.1 5000 typ host\n"
    "a=end-of-candidates\n";

// Parses the LF text, checks the session and media levels separately, then marshals and parses
// again. The whole-text comparisons catch a line that is lost, moved or rewritten, which the
// checks on single fields would miss.
TEST(WebrtcStackSdp, ParsesSectionsInOrderAndWritesCrlfLines) {
    auto parsed = sdp::parse(kOffer);
    ASSERT_TRUE(parsed) << parsed.error().text();
    EXPECT_EQ(parsed->fields.front(), (sdp::Field{'v', "0"}));
    // The session-level lookup must find AA:BB and not the CC:DD that belongs to the media
    // section.
    EXPECT_EQ(parsed->attribute("fingerprint"), "sha-256 AA:BB");
    ASSERT_EQ(parsed->media_descriptions.size(), 1u);
    const auto& m = parsed->media_descriptions[0];
    EXPECT_EQ(m.media, "application");
    EXPECT_EQ(m.port, 9);
    EXPECT_EQ(m.protocol, "UDP/DTLS/SCTP");
    EXPECT_EQ(m.formats, std::vector<std::string>{"webrtc-datachannel"});
    // A flag attribute has no value and is passed over by the value lookup.
    EXPECT_TRUE(m.has_attribute("fingerprint"));
    // Two media attributes carry this name: the first is the bare flag, the second has a value.
    // The lookup goes on past the flag and returns the second.
    EXPECT_EQ(m.attribute("fingerprint"), "sha-256 CC:DD");
    EXPECT_TRUE(m.has_attribute("end-of-candidates"));
    // A flag is present for has_attribute but yields no value here, so a caller testing for a flag
    // has to use has_attribute.
    EXPECT_FALSE(m.attribute("end-of-candidates"));

    // Builds the expected output from the input by putting a CR before each LF. Everything else
    // must come back byte for byte, including a flag attribute written without a colon.
    std::string crlf;
    for (char c : std::string(kOffer)) {
        if (c == '\n') crlf += '\r';
        crlf += c;
    }
    EXPECT_EQ(sdp::marshal(*parsed), crlf);
    // The second pass feeds CRLF text to the parser, so both line endings are covered, and writing
    // what was read must reproduce the same text.
    auto again = sdp::parse(crlf);
    ASSERT_TRUE(again);
    EXPECT_EQ(sdp::marshal(*again), crlf);
}

// "9/2" is split into port 9 and a count of 2. "a=fingerprint:" with nothing after the colon keeps
// an empty string as its value, which differs from a flag attribute, where there is no value at
// all.
TEST(WebrtcStackSdp, KeepsAnEmptyAttributeValueAndAPortCount) {
    auto parsed = sdp::parse("v=0\r\nm=audio 9/2 RTP/AVP 0 8\r\na=fingerprint:\r\n");
    ASSERT_TRUE(parsed) << parsed.error().text();
    const auto& m = parsed->media_descriptions[0];
    EXPECT_EQ(m.port_count, 2);
    EXPECT_EQ(m.formats, (std::vector<std::string>{"0", "8"}));
    EXPECT_EQ(m.attributes[0], (sdp::Attribute{"fingerprint", std::string()}));
}

TEST(WebrtcStackSdp, RejectsMalformedText) {
    struct Case {
        const char* text;
        const char* error;
    };
    // The first line decides between the two messages. "s=-" is well formed but is not v=0, so it
    // gets the "must begin" text, whereas the capital in "V=0" already makes the line itself
    // malformed. Line numbers count from 1, and the quoted line comes without its line ending. The
    // media lines fail on a missing protocol and format, a port that is not a number, and 70000,
    // which exceeds the 16-bit port range.
    const Case cases[] = {
        {"", "SDP must begin with v=0"},
        {"\r\n\r\n", "SDP must begin with v=0"},
        {"v=1\r\n", "SDP must begin with v=0"},
        {"s=-\r\nv=0\r\n", "SDP must begin with v=0"},
        {"V=0\r\n", "SDP line 1 is malformed: V=0"},
        {"v=0\r\nhello\r\n", "SDP line 2 is malformed: hello"},
        {"v=0\r\nm=application 9\r\n", "SDP line 2 is malformed: m=application 9"},
        {"v=0\r\nm=application x UDP/DTLS/SCTP y\r\n", "SDP line 2 is malformed: m=application x UDP/DTLS/SCTP y"},
        {"v=0\r\nm=application 70000 UDP/DTLS/SCTP y\r\n",
         "SDP line 2 is malformed: m=application 70000 UDP/DTLS/SCTP y"},
    };
    for (const auto& c : cases) {
        auto parsed = sdp::parse(c.text);
        ASSERT_FALSE(parsed) << c.text;
        EXPECT_EQ(parsed.error().kind(), ErrorKind::InvalidData);
        EXPECT_EQ(parsed.error().text(), c.error) << c.text;
    }
}

// Each line is parsed, compared field by field, marshalled and parsed again. Marshalling writes no
// prefix, so the second parse also covers the bare form for every candidate type.
TEST(WebrtcStackCandidate, LinesRoundTripWithAndWithoutPrefixes) {
    struct Case {
        const char* line;
        ice::Candidate candidate;
        const char* marshalled;
    };
    // The inputs start with "candidate:", with "a=candidate:" or with no prefix. The output is
    // normalised: "UDP" becomes "udp", and trailing extensions such as "generation 0" and "ufrag
    // abcd" are dropped. A related address is written only when there is one, so the host and
    // prflx lines end after the type.
    const Case cases[] = {
        {"candidate:1 1 udp 2130706431 127.0.0.1 40350 typ host",
         {"1", 1, "udp", 2130706431, "127.0.0.1", 40350, ice::CandidateType::Host, std::nullopt, 0},
         "1 1 udp 2130706431 127.0.0.1 40350 typ host"},
        {"a=candidate:2 1 UDP 1694498815 192.0.2.7 5000 typ srflx raddr 10.0.0.2 rport 41000 generation 0",
         {"2", 1, "udp", 1694498815, "192.0.2.7", 5000, ice::CandidateType::ServerReflexive, "10.0.0.2", 41000},
         "2 1 udp 1694498815 192.0.2.7 5000 typ srflx raddr 10.0.0.2 rport 41000"},
        {"3 1 udp 16777215 ::1 50000 typ relay raddr :: rport 0 ufrag abcd",
         {"3", 1, "udp", 16777215, "::1", 50000, ice::CandidateType::Relay, "::", 0},
         "3 1 udp 16777215 ::1 50000 typ relay raddr :: rport 0"},
        {"candidate:4 2 udp 1 127.0.0.1 9 typ prflx",
         {"4", 2, "udp", 1, "127.0.0.1", 9, ice::CandidateType::PeerReflexive, std::nullopt, 0},
         "4 2 udp 1 127.0.0.1 9 typ prflx"},
    };
    for (const auto& c : cases) {
        auto parsed = ice::Candidate::unmarshal(c.line);
        ASSERT_TRUE(parsed) << c.line << ": " << parsed.error().text();
        EXPECT_EQ(*parsed, c.candidate) << c.line;
        EXPECT_EQ(parsed->marshal(), c.marshalled);
        auto again = ice::Candidate::unmarshal(parsed->marshal());
        ASSERT_TRUE(again);
        EXPECT_EQ(*again, c.candidate);
    }
}

// Each line after the empty one breaks a single thing in an otherwise usable candidate: a missing
// type, the tcp transport, a component that is not a number, a negative priority, port 65536 (one
// past the maximum), a wrong keyword for "typ", an unknown type and an unreadable related port.
TEST(WebrtcStackCandidate, RejectsLinesItCannotUse) {
    for (const char* line : {
             "",
             "candidate:1 1 udp 2130706431 127.0.0.1 40350 typ",
             "candidate:1 1 tcp 2130706431 127.0.0.1 40350 typ host tcptype active",
             "candidate:1 x udp 2130706431 127.0.0.1 40350 typ host",
             "candidate:1 1 udp -5 127.0.0.1 40350 typ host",
             "candidate:1 1 udp 2130706431 127.0.0.1 65536 typ host",
             "candidate:1 1 udp 2130706431 127.0.0.1 40350 kind host",
             "candidate:1 1 udp 2130706431 127.0.0.1 40350 typ nat",
             "candidate:1 1 udp 2130706431 127.0.0.1 40350 typ srflx raddr 1.2.3.4 rport x",
         }) {
        auto parsed = ice::Candidate::unmarshal(line);
        ASSERT_FALSE(parsed) << line;
        // Candidate lines report InvalidInput, unlike malformed SDP, which reports InvalidData.
        EXPECT_EQ(parsed.error().kind(), ErrorKind::InvalidInput);
        EXPECT_TRUE(parsed.error().text().starts_with("invalid ICE candidate (")) << parsed.error().text();
    }
}

// Unlike marshal(), the JSON form puts "candidate:" in front of the line. The other members do not
// depend on the candidate: an empty string, 0 and no value.
TEST(WebrtcStackCandidate, JsonFormCarriesTheLineAndTheFixedMembers) {
    ice::Candidate relay{"7", 1, "udp", 16777215, "127.0.0.1", 50001, ice::CandidateType::Relay, "0.0.0.0", 0};
    auto json = relay.to_json();
    ASSERT_TRUE(json);
    EXPECT_EQ(*json, (ice::CandidateInit{"candidate:7 1 udp 16777215 127.0.0.1 50001 typ relay raddr 0.0.0.0 rport 0",
                                         std::string(), 0, std::nullopt}));
    // A default-constructed candidate has no JSON form; the conversion returns an error and not a
    // half-filled line.
    EXPECT_FALSE(ice::Candidate{}.to_json());
}

// Takes the options to an open message, to bytes, back to a message and back to options. Nothing
// may be lost on the way, since the peer learns the channel's settings only from these bytes.
TEST(WebrtcStackDcep, OpenMessagesRoundTripForEveryChannelKind) {
    using data_channel::DataChannelInit;
    struct Case {
        DataChannelInit init;
        std::uint8_t type;
        std::uint32_t parameter;
    };
    // The high bit 0x80 marks an unordered channel. The low bits pick the reliability: 0 reliable,
    // 1 a retransmit limit, 2 a packet lifetime. The initialisers give the lifetime before the
    // retransmit count, so {true, none, 3} becomes type 0x01 with parameter 3 and {true, 250,
    // none} becomes type 0x02 with parameter 250. A limit of zero retransmits (0x81) has the same
    // parameter 0 as a reliable channel (0x80), so the type alone separates them.
    const Case cases[] = {
        {{true, std::nullopt, std::nullopt, ""}, 0x00, 0},
        {{false, std::nullopt, std::nullopt, ""}, 0x80, 0},
        {{true, std::nullopt, 3, ""}, 0x01, 3},
        {{false, std::nullopt, 0, "chat"}, 0x81, 0},
        {{true, 250, std::nullopt, ""}, 0x02, 250},
        {{false, 100, std::nullopt, ""}, 0x82, 100},
    };
    for (const auto& c : cases) {
        auto open = data_channel::dcep::open_for("label", c.init);
        EXPECT_EQ(open.channel_type, c.type);
        EXPECT_EQ(open.reliability_parameter, c.parameter);
        auto decoded = data_channel::dcep::decode_open(data_channel::dcep::encode(open));
        ASSERT_TRUE(decoded) << decoded.error().text();
        EXPECT_EQ(*decoded, open);
        auto options = data_channel::dcep::options_of(*decoded);
        EXPECT_EQ(options.ordered, c.init.ordered);
        // Compared as optionals: a limit of 0 must come back as 0 and not as "no limit".
        EXPECT_EQ(options.max_retransmits, c.init.max_retransmits);
        EXPECT_EQ(options.max_packet_life_time, c.init.max_packet_life_time);
        EXPECT_EQ(options.protocol, c.init.protocol);
    }
}

TEST(WebrtcStackDcep, EncodesTheWireLayout) {
    auto bytes = data_channel::dcep::encode(data_channel::dcep::open_for("bootstrap", {true, std::nullopt, 5, "p"}));
    // Message type 0x03, channel type 0x01, two bytes of priority, four bytes holding the
    // parameter 5, then the label length 9 and the protocol length 1 in two bytes each, all
    // big-endian. That is a 12-byte header, followed by the label and the protocol with no
    // separator or terminator, 22 bytes in all.
    const std::vector<std::uint8_t> expected{0x03, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x00, 0x09, 0x00, 0x01,
                                             'b',  'o',  'o',  't',  's',  't',  'r',  'a',  'p',  'p'};
    EXPECT_EQ(bytes, expected);
}

TEST(WebrtcStackDcep, RejectsBrokenOpenMessages) {
    struct Case {
        std::vector<std::uint8_t> bytes;
        const char* error;
    };
    // The second case has the full 12 header bytes but starts with 0x02; it is refused with the
    // same text as a short message. The third announces a 5-byte label with only 2 bytes left, so
    // the lengths are checked against what arrived before the strings are read. The last has the
    // low bits 3, which name no reliability.
    const Case cases[] = {
        {{0x03, 0x00, 0x00}, "DATA_CHANNEL_OPEN message is too short"},
        {{0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "DATA_CHANNEL_OPEN message is too short"},
        {{0x03, 0, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 'a', 'b'}, "DATA_CHANNEL_OPEN message is truncated"},
        {{0x03, 0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "unknown data channel type 0x03"},
    };
    for (const auto& c : cases) {
        auto decoded = data_channel::dcep::decode_open(c.bytes);
        ASSERT_FALSE(decoded);
        EXPECT_EQ(decoded.error().text(), c.error);
    }
}

TEST(WebrtcStackDtls, FingerprintsParseAndMatchTheCertificate) {
    // The hash name is lowered and the hex digits are raised, so fingerprints from peers that
    // write them differently compare equal. Three bytes are accepted for sha-256: parsing does not
    // check the length against the hash.
    auto parsed = dtls::parse_fingerprint("SHA-256 ab:cd:0f");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, (dtls::Fingerprint{"sha-256", "AB:CD:0F"}));
    // Both halves are required: these have no text at all, no value, an empty value after the
    // space, and an empty hash name.
    for (const char* bad : {"", "sha-256", "sha-256 ", " AB:CD"}) EXPECT_FALSE(dtls::parse_fingerprint(bad)) << bad;

    auto first = dtls::Certificate::generate();
    auto second = dtls::Certificate::generate();
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->fingerprint(), second->fingerprint());  // fresh per connection
    EXPECT_TRUE(first->fingerprint().starts_with("sha-256 "));
    // "sha-256 " takes 8 characters; 32 digest bytes take two hex digits each with 31 colons
    // between them, 95 characters, for 103 in total.
    EXPECT_EQ(first->fingerprint().size(), 8u + 32 * 3 - 1);
    auto sha256 = dtls::certificate_digest(first->x509(), "sha-256");
    ASSERT_TRUE(sha256);
    // certificate_digest returns the bare hex, while fingerprint() puts the hash name in front,
    // ready for an SDP attribute.
    EXPECT_EQ("sha-256 " + *sha256, first->fingerprint());
    auto sha1 = dtls::certificate_digest(first->x509(), "sha-1");
    ASSERT_TRUE(sha1);
    EXPECT_EQ(sha1->size(), 20u * 3 - 1);
    auto unknown = dtls::certificate_digest(first->x509(), "md5");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().text(), "unsupported fingerprint hash md5");
}

TEST(WebrtcStackChecksum, AgreesWithTheSctpLibraryAtEveryLengthAndAlignment) {
    const std::string check = "123456789";
    // The published CRC-32C check value for this string. It pins the result independently of the
    // library used for comparison below.
    EXPECT_EQ(checksum::crc32c({reinterpret_cast<const std::uint8_t*>(check.data()), check.size()}), 0xE3069283u);
    std::vector<std::uint8_t> bytes(17000);
    // The shifted term changes the sequence every 128 bytes; without it the pattern would repeat
    // every 256 bytes, and mixed-up blocks could go unnoticed.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 131 + (i >> 7));
    // Eight offsets cover each alignment within an 8-byte word, and the lengths sit on and beside
    // 8 and 16, where code that works in words changes over to single bytes. The farthest read
    // ends at 7 + 16376 = 16383, inside the 17000-byte buffer.
    for (std::size_t offset = 0; offset < 8; ++offset) {
        for (std::size_t length : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 17u, 1155u, 16376u}) {
            std::span<std::uint8_t> part(bytes.data() + offset, length);
            EXPECT_EQ(checksum::crc32c(part), usrsctp_crc32c(part.data(), part.size())) << offset << "+" << length;
        }
    }
}

TEST(WebrtcStackChecksum, ASealedPacketPassesAndAnyFlippedBitFails) {
    std::vector<std::uint8_t> packet(64);
    for (std::size_t i = 0; i < packet.size(); ++i) packet[i] = static_cast<std::uint8_t>(i);
    checksum::seal_sctp_packet(packet);
    const auto sealed = packet;
    ASSERT_TRUE(checksum::sctp_packet_intact(packet));
    EXPECT_EQ(packet, sealed);  // the check puts the field back
    // Runs over all 512 bits, the checksum field included, so damage to the stored checksum is
    // caught just like damage to the data.
    for (std::size_t bit = 0; bit < packet.size() * 8; ++bit) {
        packet[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        EXPECT_FALSE(checksum::sctp_packet_intact(packet)) << "bit " << bit;
        // Restores the packet so that each round tests exactly one flipped bit and not a growing
        // set of them.
        packet = sealed;
    }
    // One byte less than the common header: the check must answer false for a packet too short to
    // hold the header.
    std::vector<std::uint8_t> short_packet(checksum::kSctpCommonHeader - 1);
    EXPECT_FALSE(checksum::sctp_packet_intact(short_packet));
}

TEST(WebrtcStackRemote, ReadsTheDataSectionWithSessionLevelFallbacks) {
    auto offer = sdp::parse(kOffer);
    ASSERT_TRUE(offer);
    auto p = session::remote_parameters(*offer);
    ASSERT_TRUE(p) << p.error().text();
    EXPECT_EQ(p->mid, "data");
    EXPECT_EQ(p->ufrag, "abcd");
    EXPECT_EQ(p->pwd, "0123456789012345678901");
    // Media-level fingerprints win over the session-level one.
    EXPECT_EQ(p->fingerprints, (std::vector<dtls::Fingerprint>{{"sha-256", "CC:DD"}}));
    EXPECT_EQ(p->setup, "actpass");
    EXPECT_EQ(p->sctp_port, 5001);
    EXPECT_EQ(p->max_message_size, 100000u);
    // Candidates are kept without the "candidate:" prefix, a form that ice::Candidate::unmarshal
    // accepts.
    EXPECT_EQ(p->candidates, std::vector<std::string>{"1 1 udp 2130706431 127.0.0.1 5000 typ host"});
    EXPECT_TRUE(p->end_of_candidates);

    // The credentials, fingerprint and setup stand only at session level here, and the data
    // section uses the older form, with the port 5000 in place of the format name. The audio
    // section has its own ufrag, which must not be taken: the result is "u1", from the session
    // level, and not "audio".
    auto session_level = sdp::parse(
        "v=0\r\na=ice-ufrag:u1\r\na=ice-pwd:p1p1p1p1p1p1p1p1p1p1p1\r\na=fingerprint:sha-256 EE:FF\r\n"
        "a=setup:active\r\nm=audio 9 RTP/AVP 0\r\na=ice-ufrag:audio\r\nm=application 9 DTLS/SCTP 5000\r\n");
    ASSERT_TRUE(session_level);
    auto q = session::remote_parameters(*session_level);
    ASSERT_TRUE(q) << q.error().text();
    EXPECT_EQ(q->ufrag, "u1");
    EXPECT_EQ(q->fingerprints, (std::vector<dtls::Fingerprint>{{"sha-256", "EE:FF"}}));
    EXPECT_EQ(q->setup, "active");
    EXPECT_EQ(q->sctp_port, 5000);
    EXPECT_EQ(q->max_message_size, 65536u);
    EXPECT_FALSE(q->max_datagram_size);  // only our own stack announces it
}

// The size is an optional extra, so an unreadable or valueless attribute counts as absent and does
// not fail the whole description. An unreadable sctp-port, by contrast, is an error.
TEST(WebrtcStackRemote, TakesTheAnnouncedDatagramSizeAndPassesOverOneItCannotRead) {
    const std::string head =
        "v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=ice-ufrag:u1\r\n"
        "a=ice-pwd:p1p1p1p1p1p1p1p1p1p1p1\r\na=fingerprint:sha-256 EE:FF\r\n";
    const std::vector<std::pair<std::string, std::optional<std::size_t>>> cases{
        {"a=x-max-datagram-size:16448\r\n", 16448},
        {"a=x-max-datagram-size:lots\r\n", std::nullopt},
        {"a=x-max-datagram-size\r\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [line, expected] : cases) {
        auto description = sdp::parse(head + line);
        ASSERT_TRUE(description);
        auto p = session::remote_parameters(*description);
        ASSERT_TRUE(p) << line << p.error().text();
        EXPECT_EQ(p->max_datagram_size, expected) << line;
    }
}

TEST(WebrtcStackRemote, NamesWhatTheDescriptionLacks) {
    struct Case {
        const char* sdp;
        const char* error;
    };
    // The checks run in the order section, credentials, fingerprint, port, and each description
    // gets past the checks before the one it fails. The second has a password but no ufrag, which
    // shows that one half of the credentials is not enough. A fingerprint with a hash name but no
    // digest is an error, whereas the bare flag in kOffer is skipped. Port 99999 does not fit in
    // 16 bits.
    const Case cases[] = {
        {"v=0\r\nm=audio 9 RTP/AVP 0\r\n", "the remote description has no data-channel section"},
        {"v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=ice-pwd:x\r\n",
         "the remote description has no ICE credentials"},
        {"v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=ice-ufrag:u\r\na=ice-pwd:p\r\n",
         "the remote description has no DTLS fingerprint"},
        {"v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=ice-ufrag:u\r\na=ice-pwd:p\r\n"
         "a=fingerprint:sha-256\r\n",
         "invalid DTLS fingerprint: sha-256"},
        {"v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=ice-ufrag:u\r\na=ice-pwd:p\r\n"
         "a=fingerprint:sha-256 AA\r\na=sctp-port:99999\r\n",
         "invalid sctp-port 99999"},
    };
    for (const auto& c : cases) {
        auto parsed = sdp::parse(c.sdp);
        // The text itself must parse, so that the error below comes from remote_parameters and not
        // from the SDP parser.
        ASSERT_TRUE(parsed) << c.sdp;
        auto p = session::remote_parameters(*parsed);
        ASSERT_FALSE(p) << c.sdp;
        EXPECT_EQ(p.error().text(), c.error);
    }
}

}  // namespace
}  // namespace webrtc_stack
