#pragma once

// The messages exchanged with the rendezvous server: one `RendezvousEnvelope` per frame,
// carrying one of 24 payload alternatives. The payloads the service fills or reads have typed
// classes here; every other payload is a `protobuf_wire::Message` of its table (see
// payload_descriptor), kept and written back whole.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "libs/zelq_common/src/error.hpp"
#include "libs/zelq_common/src/protobuf_wire.hpp"

namespace zelq_common::rendezvous {

using protobuf_wire::Bytes;
using protobuf_wire::Message;
using protobuf_wire::MessageDesc;

// The NAT classification, held as a signed 32-bit integer.
enum class NatType : std::int32_t {
    UNKNOWN_NAT = 0,
    ASYMMETRIC = 1,
    SYMMETRIC = 2,
};

// "UNKNOWN_NAT", "ASYMMETRIC", "SYMMETRIC"; the number itself for any other value.
std::string to_string(NatType type);

class ServerListUpdate : public Message {
public:
    ServerListUpdate();
    static const MessageDesc& desc();

    std::int32_t serial() const { return get_int32(1); }
    void set_serial(std::int32_t value) { set_int32(1, value); }
    const std::vector<std::string>& rendezvous_servers() const { return get_strings(2); }
    std::vector<std::string>& mutable_rendezvous_servers() { return mutable_strings(2); }
    void add_rendezvous_servers(std::string server) { mutable_strings(2).push_back(std::move(server)); }
    void clear_rendezvous_servers() { clear_field(2); }
};

class NatProbeRequest : public Message {
public:
    NatProbeRequest();
    static const MessageDesc& desc();

    std::int32_t serial() const { return get_int32(1); }
    void set_serial(std::int32_t value) { set_int32(1, value); }
};

class NatProbeResponse : public Message {
public:
    NatProbeResponse();
    static const MessageDesc& desc();

    std::int32_t port() const { return get_int32(1); }
    void set_port(std::int32_t value) { set_int32(1, value); }
    bool has_server_list() const { return has_message(2); }
    const ServerListUpdate& server_list() const { return static_cast<const ServerListUpdate&>(get_message(2)); }
    ServerListUpdate& mutable_server_list() { return static_cast<ServerListUpdate&>(mutable_message(2)); }
    void set_server_list(ServerListUpdate value) { set_message(2, std::move(value)); }
    void clear_server_list() { clear_field(2); }
};

class KeyExchangeMessage : public Message {
public:
    KeyExchangeMessage();
    static const MessageDesc& desc();

    const std::vector<Bytes>& keys() const { return get_bytes_list(1); }
    std::vector<Bytes>& mutable_keys() { return mutable_bytes_list(1); }
    void add_keys(Bytes key) { mutable_bytes_list(1).push_back(std::move(key)); }
    void clear_keys() { clear_field(1); }
    std::uint32_t version() const { return get_uint32(2); }
    void set_version(std::uint32_t value) { set_uint32(2, value); }
    const Bytes& signed_params() const { return get_bytes(3); }
    void set_signed_params(Bytes value) { set_bytes(3, std::move(value)); }
};

class ProxiedHttpHeader : public Message {
public:
    ProxiedHttpHeader();
    ProxiedHttpHeader(std::string name, std::string value);
    static const MessageDesc& desc();

    const std::string& name() const { return get_string(1); }
    void set_name(std::string value) { set_string(1, std::move(value)); }
    const std::string& value() const { return get_string(2); }
    void set_value(std::string value) { set_string(2, std::move(value)); }
};

class ProxiedHttpRequest : public Message {
public:
    ProxiedHttpRequest();
    static const MessageDesc& desc();

    const std::string& method() const { return get_string(1); }
    void set_method(std::string value) { set_string(1, std::move(value)); }
    const std::string& path() const { return get_string(2); }
    void set_path(std::string value) { set_string(2, std::move(value)); }
    protobuf_wire::RepeatedView<ProxiedHttpHeader> headers() const {
        return protobuf_wire::RepeatedView<ProxiedHttpHeader>(get_messages(3));
    }
    ProxiedHttpHeader& add_headers() { return static_cast<ProxiedHttpHeader&>(add_message(3)); }
    void add_headers(ProxiedHttpHeader header) { add_headers() = std::move(header); }
    void clear_headers() { clear_field(3); }
    const Bytes& body() const { return get_bytes(4); }
    void set_body(Bytes value) { set_bytes(4, std::move(value)); }
};

class ProxiedHttpResponse : public Message {
public:
    ProxiedHttpResponse();
    static const MessageDesc& desc();

    std::int32_t status() const { return get_int32(1); }
    void set_status(std::int32_t value) { set_int32(1, value); }
    protobuf_wire::RepeatedView<ProxiedHttpHeader> headers() const {
        return protobuf_wire::RepeatedView<ProxiedHttpHeader>(get_messages(2));
    }
    ProxiedHttpHeader& add_headers() { return static_cast<ProxiedHttpHeader&>(add_message(2)); }
    void add_headers(ProxiedHttpHeader header) { add_headers() = std::move(header); }
    void clear_headers() { clear_field(2); }
    const Bytes& body() const { return get_bytes(3); }
    void set_body(Bytes value) { set_bytes(3, std::move(value)); }
    const std::string& error() const { return get_string(4); }
    void set_error(std::string value) { set_string(4, std::move(value)); }
};

// The payload alternatives; each value is the envelope field number that carries it.
enum class Payload : std::uint32_t {
    None = 0,
    EnvelopePayload6 = 6,
    EnvelopePayload7 = 7,
    EnvelopePayload8 = 8,
    EnvelopePayload9 = 9,
    EnvelopePayload10 = 10,
    EnvelopePayload11 = 11,
    EnvelopePayload12 = 12,
    EnvelopePayload13 = 13,
    ServerListUpdate = 14,
    EnvelopePayload15 = 15,
    EnvelopePayload16 = 16,
    EnvelopeText17 = 17,
    EnvelopePayload18 = 18,
    EnvelopePayload19 = 19,
    NatProbeRequest = 20,
    NatProbeResponse = 21,
    EnvelopePayload22 = 22,
    EnvelopePayload23 = 23,
    EnvelopePayload24 = 24,
    KeyExchangeMessage = 25,
    EnvelopeText26 = 26,
    ProxiedHttpRequest = 27,
    ProxiedHttpResponse = 28,
    EnvelopePayload29 = 29,
};

// The message table of an alternative (not Payload::None).
const MessageDesc& payload_descriptor(Payload alternative);
// The two messages that only nest inside payloads (EnvelopeText is also a payload).
const MessageDesc& envelope_counter_descriptor();
const MessageDesc& envelope_text_descriptor();

class RendezvousEnvelope : public Message {
public:
    RendezvousEnvelope();
    static const MessageDesc& desc();

    // Decodes one frame (already opened when the stream is sealed).
    static Result<RendezvousEnvelope> parse_from_bytes(std::span<const std::uint8_t> frame);
    // The encoding: the payload held, then the unknown fields kept from parsing.
    Result<std::vector<std::uint8_t>> write_to_bytes() const;

    Payload payload_case() const { return static_cast<Payload>(oneof_case(1)); }
    void clear_payload() { clear_oneof(1); }

    // Any alternative: the payload when it is the one held, nullptr otherwise.
    const Message* payload(Payload alternative) const;
    // Stores `value` as the payload, releasing whatever was held; its table must be the
    // alternative's (std::invalid_argument otherwise).
    void set_payload(Payload alternative, Message value);
    // A fresh, empty payload of `alternative` in place of whatever was held.
    Message& reset_payload(Payload alternative);

    const ServerListUpdate* server_list_update() const { return typed<ServerListUpdate>(Payload::ServerListUpdate); }
    void set_server_list_update(ServerListUpdate value) { set_payload(Payload::ServerListUpdate, std::move(value)); }
    const NatProbeRequest* nat_probe_request() const { return typed<NatProbeRequest>(Payload::NatProbeRequest); }
    void set_nat_probe_request(NatProbeRequest value) { set_payload(Payload::NatProbeRequest, std::move(value)); }
    const NatProbeResponse* nat_probe_response() const { return typed<NatProbeResponse>(Payload::NatProbeResponse); }
    void set_nat_probe_response(NatProbeResponse value) { set_payload(Payload::NatProbeResponse, std::move(value)); }
    const KeyExchangeMessage* key_exchange_message() const { return typed<KeyExchangeMessage>(Payload::KeyExchangeMessage); }
    void set_key_exchange_message(KeyExchangeMessage value) { set_payload(Payload::KeyExchangeMessage, std::move(value)); }
    const ProxiedHttpRequest* proxied_http_request() const {
        return typed<ProxiedHttpRequest>(Payload::ProxiedHttpRequest);
    }
    void set_proxied_http_request(ProxiedHttpRequest value) {
        set_payload(Payload::ProxiedHttpRequest, std::move(value));
    }
    const ProxiedHttpResponse* proxied_http_response() const {
        return typed<ProxiedHttpResponse>(Payload::ProxiedHttpResponse);
    }
    void set_proxied_http_response(ProxiedHttpResponse value) {
        set_payload(Payload::ProxiedHttpResponse, std::move(value));
    }

private:
    template <class T>
    const T* typed(Payload alternative) const {
        return static_cast<const T*>(payload(alternative));
    }
};

}  // namespace zelq_common::rendezvous
