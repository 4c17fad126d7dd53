// libprotobuf as an independent peer: bytes written by either side parse on the other to the
// same values.

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "libs/zelq_common/src/rendezvous.hpp"
#include "libs/zelq_common/tests/rendezvous_test_support.hpp"
#include "rendezvous_peer.pb.h"

namespace zelq_common::rendezvous {
namespace {

namespace gp = google::protobuf;
using testing::dump;
using testing::fill_random;
using testing::to_hex;

// Every table reachable from the envelope's.
std::vector<const MessageDesc*> all_tables() {
    // The vector is result and work queue at once: the loop indexes it and rereads size() while
    // tables are appended, which range-for or iterators would not survive.
    std::vector<const MessageDesc*> found{&RendezvousEnvelope::desc()};
    for (std::size_t i = 0; i < found.size(); ++i) {
        for (const auto& f : found[i]->fields) {
            // Comparing addresses lists a table once however many fields lead to it, and it ends
            // the walk when messages refer back to each other.
            if (f.message && std::find(found.begin(), found.end(), f.message) == found.end()) {
                found.push_back(f.message);
            }
        }
    }
    return found;
}

// Translates the codec's field type into libprotobuf's, so that the mirror test can compare the
// two schemas field by field.
gp::FieldDescriptor::Type peer_type(protobuf_wire::FieldType type) {
    switch (type) {
        case protobuf_wire::FieldType::Int32: return gp::FieldDescriptor::TYPE_INT32;
        case protobuf_wire::FieldType::Uint32: return gp::FieldDescriptor::TYPE_UINT32;
        case protobuf_wire::FieldType::Uint64: return gp::FieldDescriptor::TYPE_UINT64;
        case protobuf_wire::FieldType::Bool: return gp::FieldDescriptor::TYPE_BOOL;
        case protobuf_wire::FieldType::String: return gp::FieldDescriptor::TYPE_STRING;
        case protobuf_wire::FieldType::Bytes: return gp::FieldDescriptor::TYPE_BYTES;
        case protobuf_wire::FieldType::Message: return gp::FieldDescriptor::TYPE_MESSAGE;
    }
    // Reached only for a value outside the enumeration. No case above returns TYPE_GROUP, so an
    // unmapped type shows up as a mismatch in the mirror test.
    return gp::FieldDescriptor::TYPE_GROUP;
}

const gp::Descriptor* peer_descriptor(const MessageDesc& table) {
    // The lookup gives null when the peer schema has no message of that name, so callers must
    // check the result before using it.
    return gp::DescriptorPool::generated_pool()->FindMessageTypeByName("qv.peer." + std::string(table.name));
}

// The same canonical text as testing::dump, from libprotobuf's reflection.
std::string peer_dump(const gp::Message& message) {
    const gp::Descriptor* d = message.GetDescriptor();
    const gp::Reflection* r = message.GetReflection();
    std::vector<const gp::FieldDescriptor*> fields;
    for (int i = 0; i < d->field_count(); ++i) fields.push_back(d->field(i));
    // Descriptors list fields in declaration order, which need not be number order. testing::dump
    // sorts by number, so this side has to as well.
    std::sort(fields.begin(), fields.end(), [](auto* a, auto* b) { return a->number() < b->number(); });
    std::string out = "{";
    // Appends one value as "number:value ". The index matters only for repeated fields; singular
    // ones are called with 0.
    auto one = [&](const gp::FieldDescriptor* f, int index) {
        const bool rep = f->is_repeated();
        std::string value;
        switch (f->type()) {
            case gp::FieldDescriptor::TYPE_INT32:
                value = std::to_string(rep ? r->GetRepeatedInt32(message, f, index) : r->GetInt32(message, f));
                break;
            case gp::FieldDescriptor::TYPE_UINT32:
                value = std::to_string(rep ? r->GetRepeatedUInt32(message, f, index) : r->GetUInt32(message, f));
                break;
            case gp::FieldDescriptor::TYPE_UINT64:
                value = std::to_string(rep ? r->GetRepeatedUInt64(message, f, index) : r->GetUInt64(message, f));
                break;
            case gp::FieldDescriptor::TYPE_BOOL:
                value = (rep ? r->GetRepeatedBool(message, f, index) : r->GetBool(message, f)) ? "true" : "false";
                break;
            case gp::FieldDescriptor::TYPE_STRING:
                value = "'" + (rep ? r->GetRepeatedString(message, f, index) : r->GetString(message, f)) + "'";
                break;
            case gp::FieldDescriptor::TYPE_BYTES: {
                const std::string raw = rep ? r->GetRepeatedString(message, f, index) : r->GetString(message, f);
                value = "<" + to_hex(Bytes(raw.begin(), raw.end())) + ">";
                break;
            }
            default:
                // Message fields end up here and recurse, so nested values get braces of their
                // own, as in "{1:{2:5}}".
                value = peer_dump(rep ? r->GetRepeatedMessage(message, f, index) : r->GetMessage(message, f));
                break;
        }
        out += fmt::format("{}:{} ", f->number(), value);
    };
    for (const gp::FieldDescriptor* f : fields) {
        if (f->is_repeated()) {
            for (int i = 0; i < r->FieldSize(message, f); ++i) one(f, i);
        } else if (r->HasField(message, f)) {
            // HasField is true for a one-of member that is set, even at its default, and for a
            // scalar without presence only when it is not zero or empty. testing::dump applies the
            // same rule by hand.
            one(f, 0);
        }
    }
    // Each value leaves a trailing space, so "{1:5 " becomes "{1:5}". A message without values is
    // still just "{" and must keep it.
    if (out.size() > 1) out.pop_back();
    return out + "}";
}

// Equal field counts together with a lookup of each table field by number mean that neither schema
// can have a field the other lacks. The byte tests below rest on this match.
TEST(RendezvousPeer, TheProtoMirrorsEveryTable) {
    const auto tables = all_tables();
    // Pins how many tables the walk reaches. A message type added to or removed from the
    // envelope's tree has to change this number along with the proto.
    EXPECT_EQ(tables.size(), 26u);
    for (const MessageDesc* table : tables) {
        const gp::Descriptor* peer = peer_descriptor(*table);
        ASSERT_NE(peer, nullptr) << table->name;
        ASSERT_EQ(static_cast<std::size_t>(peer->field_count()), table->fields.size()) << table->name;
        // The codec numbers its one-of groups and libprotobuf has a descriptor for each. The first
        // member of a group records the descriptor and later members must name the same one.
        std::map<std::uint8_t, const gp::OneofDescriptor*> groups;
        for (const auto& f : table->fields) {
            const gp::FieldDescriptor* pf = peer->FindFieldByNumber(static_cast<int>(f.number));
            ASSERT_NE(pf, nullptr) << table->name << " field " << f.number;
            EXPECT_EQ(pf->type(), peer_type(f.type)) << table->name << " field " << f.number;
            EXPECT_EQ(pf->is_repeated(), f.repeated) << table->name << " field " << f.number;
            // The "real" variant returns null for the synthetic one-of that libprotobuf builds
            // around a proto3 optional field, so such a field does not count as grouped.
            const gp::OneofDescriptor* group = pf->real_containing_oneof();
            EXPECT_EQ(group != nullptr, f.oneof != 0) << table->name << " field " << f.number;
            if (f.oneof != 0) {
                auto [at, fresh] = groups.emplace(f.oneof, group);
                EXPECT_EQ(at->second, group) << table->name << " field " << f.number;
            }
            if (f.message) {
                // The name is enough here, because the nested table is itself in the list and gets
                // its own pass of the outer loop.
                EXPECT_EQ(pf->message_type()->name(), f.message->name) << table->name << " field " << f.number;
            }
        }
    }
}

// Our codec differs in byte order only where one-of members go out last.
bool written_in_field_order(const RendezvousEnvelope& envelope) {
    const Payload held = envelope.payload_case();
    // Group 1 is looked up only in the messages of these two payloads; under any other payload the
    // bytes are expected to match.
    if (held != Payload::EnvelopePayload11 && held != Payload::EnvelopePayload19) return true;
    // Zero means that the group holds no member, so nothing is moved to the end and the order is
    // that of the field numbers.
    return envelope.payload(held)->oneof_case(1) == 0;
}

// Each round goes both ways: our bytes are read by libprotobuf and compared as text, then its
// bytes are read by our codec and compared as an envelope.
TEST(RendezvousPeer, EachSideReadsWhatTheOtherWrites) {
    std::mt19937_64 rng(99);
    std::set<Payload> seen;
    for (int i = 0; i < 2000; ++i) {
        RendezvousEnvelope ours;
        const auto& alternatives = RendezvousEnvelope::desc().fields;
        // Walks through the alternatives in turn instead of drawing them. With 24 of them, 2000
        // rounds give each payload at least 83 random fillings.
        const Payload alternative = static_cast<Payload>(alternatives[static_cast<std::size_t>(i) % alternatives.size()].number);
        // The payload is chosen by reset_payload before any field is filled, so a payload left
        // entirely at its defaults is tested too.
        fill_random(ours.reset_payload(alternative), rng, 1);
        seen.insert(alternative);
        const Bytes ours_bytes = *ours.write_to_bytes();

        qv::peer::RendezvousEnvelope peer;
        ASSERT_TRUE(peer.ParseFromArray(ours_bytes.data(), static_cast<int>(ours_bytes.size()))) << to_hex(ours_bytes);
        ASSERT_EQ(peer_dump(peer), dump(ours)) << to_hex(ours_bytes);

        std::string peer_bytes;
        ASSERT_TRUE(peer.SerializeToString(&peer_bytes));
        const Bytes peer_frame(peer_bytes.begin(), peer_bytes.end());
        auto back = RendezvousEnvelope::parse_from_bytes(peer_frame);
        ASSERT_TRUE(back) << back.error().text() << " on " << to_hex(peer_frame);
        ASSERT_EQ(*back, ours) << to_hex(peer_frame);
        // Reading must work in any field order, but equal bytes can be asked for only when both
        // writers use the same order.
        if (written_in_field_order(ours)) {
            EXPECT_EQ(to_hex(peer_frame), to_hex(ours_bytes));
        }
    }
    EXPECT_EQ(seen.size(), 24u);
}

TEST(RendezvousPeer, TypicalServiceMessagesAreByteForByteTheSame) {
    qv::peer::RendezvousEnvelope peer;
    auto* response = peer.mutable_nat_probe_response();
    response->set_port(-1);
    response->mutable_server_list()->set_serial(4);
    response->mutable_server_list()->add_rendezvous_servers("rs-ny.example.net:21116");
    // An empty element of a repeated field still has to be written, with length zero; dropping it
    // like a default scalar would shorten the list.
    response->mutable_server_list()->add_rendezvous_servers("");
    std::string peer_bytes = peer.SerializeAsString();

    RendezvousEnvelope ours;
    NatProbeResponse typed;
    typed.set_port(-1);
    typed.mutable_server_list().set_serial(4);
    typed.mutable_server_list().add_rendezvous_servers("rs-ny.example.net:21116");
    typed.mutable_server_list().add_rendezvous_servers("");
    ours.set_nat_probe_response(typed);
    EXPECT_EQ(to_hex(*ours.write_to_bytes()), to_hex(Bytes(peer_bytes.begin(), peer_bytes.end())));

    // Both envelopes are used again, so this half also covers switching an envelope from one
    // payload to another.
    peer.mutable_key_exchange()->add_keys(std::string(32, '\x01'));
    peer.mutable_key_exchange()->add_keys(std::string(48, '\x02'));
    peer.mutable_key_exchange()->set_version(1);
    peer_bytes = peer.SerializeAsString();
    KeyExchangeMessage exchange;
    exchange.add_keys(Bytes(32, 1));
    exchange.add_keys(Bytes(48, 2));
    exchange.set_version(1);
    ours.set_key_exchange_message(exchange);
    EXPECT_EQ(to_hex(*ours.write_to_bytes()), to_hex(Bytes(peer_bytes.begin(), peer_bytes.end())));
}

}  // namespace
}  // namespace zelq_common::rendezvous
