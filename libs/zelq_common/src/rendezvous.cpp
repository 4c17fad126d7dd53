/*
 * Defines the wire tables of the rendezvous messages and binds the C++ classes to them. A table
 * lists field numbers and types, and a MessageDesc joins it to a name and a pair of create and
 * default functions; a class constructor hands its descriptor to the Message base, where the field
 * values are kept. The envelope's table puts the payloads in one-of group 1 under the numbers that
 * the Payload enum repeats. alternative_field turns an enum value into that field, and payload,
 * set_payload and reset_payload build on it. Parsing and encoding are left to protobuf_wire.
 */
#include "libs/zelq_common/src/rendezvous.hpp"

#include <array>
#include <stdexcept>

#include <fmt/format.h>

namespace zelq_common::rendezvous {

namespace {

using protobuf_wire::create_generic;
using protobuf_wire::create_typed;
using protobuf_wire::default_generic;
using protobuf_wire::default_typed;
using protobuf_wire::field_table;
using protobuf_wire::nested;
using protobuf_wire::one_of;
using protobuf_wire::repeated;
using protobuf_wire::repeated_nested;
using protobuf_wire::scalar;
using FT = protobuf_wire::FieldType;

// T must be the class whose accessors match the table. Those accessors static_cast nested messages
// to their class without a check, so the create and default functions are picked by T here and not
// written out at each use.
template <class T, std::size_t N>
constexpr MessageDesc typed_desc(std::string_view name, const protobuf_wire::FieldTable<N>& table) {
    return MessageDesc(name, table, &create_typed<T>, &default_typed<T>);
}

// Tables are defined leaves first, so that every nested type is defined before its users.

// The payloads that the service never fills or reads have no class: a table is all they need.
#define QV_GENERIC_MESSAGE(NAME, ...)                                                            \
    constexpr auto k##NAME##Table = field_table(std::array{__VA_ARGS__});                        \
    constinit const MessageDesc k##NAME(#NAME, k##NAME##Table, &create_generic<k##NAME>,         \
                                        &default_generic<k##NAME>);

// The macro passes the descriptor being defined as template argument to its own create and default
// functions, which works because a name is already in scope inside its own initializer. These two
// come first because payloads 9, 12 and 18 nest them.
QV_GENERIC_MESSAGE(EnvelopeCounter, scalar(1, FT::Uint64))
QV_GENERIC_MESSAGE(EnvelopeText, scalar(1, FT::String))

constexpr auto kServerListUpdateTable =
    field_table(std::array{scalar(1, FT::Int32, "serial"), repeated(2, FT::String, "rendezvous_servers")});
// Accessors name a field by bare number and type: serial() is get_int32(1) and
// rendezvous_servers() is get_strings(2). A change to a number or type in the table therefore
// needs the same change in the header. constinit makes the compiler reject a descriptor that would
// need start-up code, so other statics can use it while they are being built.
constinit const MessageDesc kServerListUpdate = typed_desc<ServerListUpdate>("ServerListUpdate", kServerListUpdateTable);

constexpr auto kNatProbeRequestTable = field_table(std::array{scalar(1, FT::Int32, "serial")});
constinit const MessageDesc kNatProbeRequest = typed_desc<NatProbeRequest>("NatProbeRequest", kNatProbeRequestTable);

// ServerListUpdate is used twice: nested here as field 2, and as a payload of its own in envelope
// field 14. A change to its table alters both.
constexpr auto kNatProbeResponseTable =
    field_table(std::array{scalar(1, FT::Int32, "port"), nested(2, kServerListUpdate, "server_list")});
constinit const MessageDesc kNatProbeResponse =
    typed_desc<NatProbeResponse>("NatProbeResponse", kNatProbeResponseTable);

// version is unsigned and goes through get_uint32, unlike serial, port and status, which are
// Int32.
constexpr auto kKeyExchangeMessageTable = field_table(
    std::array{repeated(1, FT::Bytes, "keys"), scalar(2, FT::Uint32, "version"), scalar(3, FT::Bytes, "signed_params")});
constinit const MessageDesc kKeyExchangeMessage =
    typed_desc<KeyExchangeMessage>("KeyExchangeMessage", kKeyExchangeMessageTable);

// Shared by the HTTP request and response, so it must be defined before both.
constexpr auto kProxiedHttpHeaderTable = field_table(std::array{scalar(1, FT::String, "name"), scalar(2, FT::String, "value")});
constinit const MessageDesc kProxiedHttpHeader =
    typed_desc<ProxiedHttpHeader>("ProxiedHttpHeader", kProxiedHttpHeaderTable);

// The numbers differ from the response's: headers are field 3 and the body field 4 here, but 2 and
// 3 there. Code cannot be copied between the two classes without renumbering.
constexpr auto kProxiedHttpRequestTable =
    field_table(std::array{scalar(1, FT::String, "method"), scalar(2, FT::String, "path"),
                           repeated_nested(3, kProxiedHttpHeader, "headers"), scalar(4, FT::Bytes, "body")});
constinit const MessageDesc kProxiedHttpRequest =
    typed_desc<ProxiedHttpRequest>("ProxiedHttpRequest", kProxiedHttpRequestTable);

// The body is Bytes because HTTP content need not be valid UTF-8, which protobuf expects of a
// string field.
constexpr auto kProxiedHttpResponseTable =
    field_table(std::array{scalar(1, FT::Int32, "status"), repeated_nested(2, kProxiedHttpHeader, "headers"),
                           scalar(3, FT::Bytes, "body"), scalar(4, FT::String, "error")});
constinit const MessageDesc kProxiedHttpResponse =
    typed_desc<ProxiedHttpResponse>("ProxiedHttpResponse", kProxiedHttpResponseTable);


// Numbers are wire numbers, not positions, so gaps must stay: payload 7 has only field 2, and
// payload 19 goes from 7 to 9. One-of groups count per table, so group 1 in payloads 11 and 19 has
// nothing to do with group 1 of the envelope.
QV_GENERIC_MESSAGE(EnvelopePayload6, scalar(1, FT::String), scalar(2, FT::Int32))
QV_GENERIC_MESSAGE(EnvelopePayload7, scalar(2, FT::Bool))
QV_GENERIC_MESSAGE(EnvelopePayload8, scalar(1, FT::String), scalar(2, FT::Int32), scalar(3, FT::String), scalar(4, FT::Int32),
                   scalar(5, FT::String), scalar(6, FT::String), scalar(7, FT::Int32), scalar(8, FT::Bool), scalar(9, FT::Int32),
                   scalar(10, FT::Bytes), scalar(11, FT::String), scalar(12, FT::String))
QV_GENERIC_MESSAGE(EnvelopePayload9, scalar(1, FT::Bytes), scalar(2, FT::String), scalar(3, FT::Int32), scalar(4, FT::Int32),
                   scalar(5, FT::Bool), scalar(6, FT::Int32), scalar(7, FT::Bytes), nested(8, kEnvelopeCounter),
                   nested(9, kEnvelopeText), scalar(10, FT::String))
QV_GENERIC_MESSAGE(EnvelopePayload10, scalar(1, FT::Bytes), scalar(2, FT::String), scalar(3, FT::String), scalar(4, FT::Int32),
                   scalar(5, FT::String), scalar(6, FT::Int32), scalar(7, FT::Bytes), scalar(8, FT::String))
QV_GENERIC_MESSAGE(EnvelopePayload11, scalar(1, FT::Bytes), scalar(2, FT::Bytes), scalar(3, FT::Int32), scalar(4, FT::String),
                   one_of(1, scalar(5, FT::Int32)), one_of(1, scalar(6, FT::Bool)), scalar(7, FT::String), scalar(8, FT::Int32),
                   scalar(9, FT::Bool), scalar(10, FT::Int32), scalar(11, FT::Bytes), scalar(12, FT::String))
QV_GENERIC_MESSAGE(EnvelopePayload12, scalar(1, FT::Bytes), scalar(2, FT::String), scalar(3, FT::Bytes),
                   nested(4, kEnvelopeCounter), nested(5, kEnvelopeText))
QV_GENERIC_MESSAGE(EnvelopePayload13, scalar(1, FT::Bytes), scalar(2, FT::Bytes), scalar(3, FT::String), scalar(4, FT::String),
                   scalar(5, FT::String), scalar(6, FT::Bytes))
QV_GENERIC_MESSAGE(EnvelopePayload15, scalar(1, FT::String), scalar(2, FT::Bytes), scalar(3, FT::Bytes), scalar(4, FT::String),
                   scalar(5, FT::Bool))
QV_GENERIC_MESSAGE(EnvelopePayload16, scalar(1, FT::Int32), scalar(2, FT::Int32))
QV_GENERIC_MESSAGE(EnvelopePayload18, scalar(1, FT::String), scalar(2, FT::String), scalar(3, FT::Bytes), scalar(4, FT::String),
                   scalar(5, FT::Bool), scalar(6, FT::String), scalar(7, FT::Int32), scalar(8, FT::String),
                   nested(9, kEnvelopeCounter), nested(10, kEnvelopeText), scalar(11, FT::String))
QV_GENERIC_MESSAGE(EnvelopePayload19, scalar(1, FT::Bytes), scalar(2, FT::String), scalar(3, FT::String),
                   one_of(1, scalar(4, FT::String)), one_of(1, scalar(5, FT::Bytes)), scalar(6, FT::String), scalar(7, FT::String),
                   scalar(9, FT::Int32), scalar(10, FT::Bytes), scalar(11, FT::Int32), scalar(12, FT::String))
QV_GENERIC_MESSAGE(EnvelopePayload22, scalar(1, FT::String), scalar(2, FT::String), scalar(3, FT::String), scalar(4, FT::String),
                   scalar(5, FT::String), scalar(6, FT::String), scalar(7, FT::String))
QV_GENERIC_MESSAGE(EnvelopePayload23, scalar(1, FT::String), repeated(2, FT::String))
QV_GENERIC_MESSAGE(EnvelopePayload24, scalar(1, FT::Bytes))
QV_GENERIC_MESSAGE(EnvelopePayload29, scalar(1, FT::String), scalar(2, FT::Bytes), scalar(3, FT::String), scalar(4, FT::String))

#undef QV_GENERIC_MESSAGE

// Every alternative is a member of the envelope's one one-of group.
constexpr auto kEnvelopeTable = field_table(std::array{
    one_of(1, nested(6, kEnvelopePayload6)),       one_of(1, nested(7, kEnvelopePayload7)),
    one_of(1, nested(8, kEnvelopePayload8)),       one_of(1, nested(9, kEnvelopePayload9)),
    one_of(1, nested(10, kEnvelopePayload10)),     one_of(1, nested(11, kEnvelopePayload11)),
    one_of(1, nested(12, kEnvelopePayload12)),     one_of(1, nested(13, kEnvelopePayload13)),
    one_of(1, nested(14, kServerListUpdate)),      one_of(1, nested(15, kEnvelopePayload15)),
    one_of(1, nested(16, kEnvelopePayload16)),     one_of(1, nested(17, kEnvelopeText)),
    one_of(1, nested(18, kEnvelopePayload18)),     one_of(1, nested(19, kEnvelopePayload19)),
    one_of(1, nested(20, kNatProbeRequest)),       one_of(1, nested(21, kNatProbeResponse)),
    one_of(1, nested(22, kEnvelopePayload22)),     one_of(1, nested(23, kEnvelopePayload23)),
    one_of(1, nested(24, kEnvelopePayload24)),     one_of(1, nested(25, kKeyExchangeMessage)),
    one_of(1, nested(26, kEnvelopeText)),          one_of(1, nested(27, kProxiedHttpRequest)),
    one_of(1, nested(28, kProxiedHttpResponse)),   one_of(1, nested(29, kEnvelopePayload29)),
});
// Fields 17 and 26 share the EnvelopeText descriptor, so a payload's descriptor does not tell
// which alternative is held; only the field number does. The class reads and clears the held
// payload through group 1, so a new alternative must join that group and get a Payload value equal
// to its number.
constinit const MessageDesc kEnvelope = typed_desc<RendezvousEnvelope>("RendezvousEnvelope", kEnvelopeTable);

// The enum value is used directly as the field number: Payload::NatProbeRequest is 20, and
// find(20) gives the field that nests kNatProbeRequest.
const protobuf_wire::FieldDesc& alternative_field(Payload alternative) {
    const protobuf_wire::FieldDesc* f = kEnvelope.find(static_cast<std::uint32_t>(alternative));
    // Payload::None and casts of numbers outside 6 to 29 end here, as the envelope has no such
    // field.
    if (f == nullptr) {
        throw std::invalid_argument(
            fmt::format("no payload alternative {}", static_cast<std::uint32_t>(alternative)));
    }
    return *f;
}

}  // namespace

// The switch has no default, so compilers that check enum switches can warn when a new enumerator
// is not handled.
std::string to_string(NatType type) {
    switch (type) {
        case NatType::UNKNOWN_NAT: return "UNKNOWN_NAT";
        case NatType::ASYMMETRIC: return "ASYMMETRIC";
        case NatType::SYMMETRIC: return "SYMMETRIC";
    }
    // The enum has a fixed underlying type and can hold any 32-bit value, for example one cast
    // from a received integer; 7 comes out as "7".
    return std::to_string(static_cast<std::int32_t>(type));
}

// The classes add no data members: the constructor only picks the table, and the values live in
// the base under their field numbers. desc() returns the same object that the constructor passes
// on.
ServerListUpdate::ServerListUpdate() : Message(kServerListUpdate) {}
const MessageDesc& ServerListUpdate::desc() { return kServerListUpdate; }
NatProbeRequest::NatProbeRequest() : Message(kNatProbeRequest) {}
const MessageDesc& NatProbeRequest::desc() { return kNatProbeRequest; }
NatProbeResponse::NatProbeResponse() : Message(kNatProbeResponse) {}
const MessageDesc& NatProbeResponse::desc() { return kNatProbeResponse; }
KeyExchangeMessage::KeyExchangeMessage() : Message(kKeyExchangeMessage) {}
const MessageDesc& KeyExchangeMessage::desc() { return kKeyExchangeMessage; }
ProxiedHttpHeader::ProxiedHttpHeader() : Message(kProxiedHttpHeader) {}
// With no members to initialize, the values go through the setters into fields 1 and 2 once the
// base has its table.
ProxiedHttpHeader::ProxiedHttpHeader(std::string name, std::string value) : Message(kProxiedHttpHeader) {
    set_name(std::move(name));
    set_value(std::move(value));
}
const MessageDesc& ProxiedHttpHeader::desc() { return kProxiedHttpHeader; }
ProxiedHttpRequest::ProxiedHttpRequest() : Message(kProxiedHttpRequest) {}
const MessageDesc& ProxiedHttpRequest::desc() { return kProxiedHttpRequest; }
ProxiedHttpResponse::ProxiedHttpResponse() : Message(kProxiedHttpResponse) {}
const MessageDesc& ProxiedHttpResponse::desc() { return kProxiedHttpResponse; }

// Throws for Payload::None, like the other users of alternative_field. The dereference relies on
// the envelope's fields all being nested messages.
const MessageDesc& payload_descriptor(Payload alternative) { return *alternative_field(alternative).message; }
// EnvelopeCounter is no envelope field, so payload_descriptor cannot reach it.
const MessageDesc& envelope_counter_descriptor() { return kEnvelopeCounter; }
const MessageDesc& envelope_text_descriptor() { return kEnvelopeText; }

RendezvousEnvelope::RendezvousEnvelope() : Message(kEnvelope) {}
const MessageDesc& RendezvousEnvelope::desc() { return kEnvelope; }

Result<RendezvousEnvelope> RendezvousEnvelope::parse_from_bytes(std::span<const std::uint8_t> frame) {
    RendezvousEnvelope envelope;
    // A failed parse returns only the error, labelled with the message kind; whatever was decoded
    // until then goes away with the local envelope.
    if (auto parsed = protobuf_wire::parse(envelope, frame); !parsed) {
        return fail(protobuf_wire::to_error(parsed.error(), "rendezvous message"));
    }
    return envelope;
}

Result<std::vector<std::uint8_t>> RendezvousEnvelope::write_to_bytes() const {
    // The qualification is needed: inside this member the plain name finds the member itself,
    // which takes no argument.
    return protobuf_wire::write_to_bytes(*this);
}

const Message* RendezvousEnvelope::payload(Payload alternative) const {
    const std::uint32_t number = alternative_field(alternative).number;
    // Compares field numbers, which keeps 17 and 26 apart despite their common table. With a
    // NatProbeRequest (20) held, asking for NatProbeResponse (21) gives nullptr. The pointer
    // refers into the envelope, so it must not be used after the payload is replaced.
    return oneof_case(1) == number ? &get_message(number) : nullptr;
}

// The typed setters pass their class into this Message parameter, which keeps only the base part;
// nothing is lost as long as the classes declare no data members.
void RendezvousEnvelope::set_payload(Payload alternative, Message value) {
    set_message(alternative_field(alternative).number, std::move(value));
}

Message& RendezvousEnvelope::reset_payload(Payload alternative) {
    // Looked up before anything is cleared, so an invalid alternative throws and leaves the held
    // payload in place.
    const std::uint32_t number = alternative_field(alternative).number;
    // Without this, asking for the alternative already held could give back the old message with
    // its fields still set.
    clear_payload();
    return mutable_message(number);
}

}  // namespace zelq_common::rendezvous
