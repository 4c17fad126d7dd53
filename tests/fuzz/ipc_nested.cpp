// Fuzzes the decoders of the nested IPC message types and of whole `Data` frames. The first
// byte picks the type, the rest is the JSON text. Decoding never crashes or leaks; a decoded
// value written back decodes to itself; the text and held readings agree whenever both
// succeed. A decoded frame also reads the same with its content before its tag and in the
// array form.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "src/ipc/data.hpp"
#include "src/ipc/data_types.hpp"
#include "src/ipc/fs.hpp"

namespace json = zelq_common::json;
namespace jm = zelq_common::json::mapping;

namespace {

// Non-finite cursor coordinates are written as null, which does not read back.
template <class T>
bool writes_back(const T&) {
    return true;
}
bool writes_back(const ipc::Cursor& c) { return std::isfinite(c.x) && std::isfinite(c.y); }
bool writes_back(const ipc::CustomEvent& e) {
    const auto* cursor = std::get_if<ipc::custom_event::Cursor>(&e);
    return cursor == nullptr || writes_back(cursor->cursor);
}

bool writes_back(const ipc::Data& d) {
    const auto* board = std::get_if<ipc::data::Whiteboard>(&d);
    return board == nullptr || writes_back(board->value.second);
}

template <class T>
void check_round_trip(const T& value) {
    if (!writes_back(value)) return;
    const std::string text = jm::encode(value);
    if (!json::is_valid_utf8(text)) std::abort();
    const auto again = jm::decode<T>(text);
    if (!again || !(*again == value)) std::abort();
}

// Well-formed JSON, however deep: the text readers exempt ignored members from the nesting
// budget that a held reading keeps.
bool well_formed(std::string_view text) {
    json::Reader skipper(text);
    skipper.skip();
    return skipper.finish();
}

template <class T>
void exercise(std::string_view text) {
    const auto from_text = jm::decode<T>(text);
    if (from_text) check_round_trip(*from_text);
    auto held = json::parse(text);
    if (!held) {
        if (from_text && !well_formed(text)) std::abort();  // the text reader accepted malformed JSON
        return;
    }
    const auto from_held = jm::decode_held<T>(std::move(*held));
    if (from_held) check_round_trip(*from_held);
    if (from_text && from_held && !(*from_text == *from_held)) std::abort();
}

void exercise_frame(std::string_view text) {
    const auto value = ipc::decode_data(text);
    if (!value) return;
    if (!well_formed(text)) std::abort();  // a frame of malformed JSON was accepted
    if (!writes_back(*value)) return;
    const std::string encoded = ipc::encode_data(*value);
    if (!json::is_valid_utf8(encoded)) std::abort();
    const auto again = ipc::decode_data(encoded);
    if (!again || !(*again == *value) || ipc::encode_data(*again) != encoded) std::abort();

    // {"t":"Name"} or {"t":"Name","c":content}
    const std::string name(ipc::data_variant_name(*value));
    const std::string head = "{\"t\":\"" + name + "\"";
    std::string content = "null";
    if (encoded.size() > head.size() + 1) content = encoded.substr(head.size() + 5, encoded.size() - head.size() - 6);
    for (const std::string& form : {"{\"c\":" + content + ",\"t\":\"" + name + "\"}", "[\"" + name + "\"," + content + "]"}) {
        const auto other = ipc::decode_data(form);
        if (!other || !(*other == *value)) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 14) {
        case 0: exercise<ipc::FS>(text); break;
        case 1: exercise<ipc::DataKeyboard>(text); break;
        case 2: exercise<ipc::DataKeyboardResponse>(text); break;
        case 3: exercise<ipc::DataMouse>(text); break;
        case 4: exercise<ipc::DataControl>(text); break;
        case 5: exercise<ipc::DataPortableService>(text); break;
        case 6: exercise<ipc::PrivacyModeState>(text); break;
        case 7: exercise<ipc::CustomEvent>(text); break;
        case 8: exercise<std::optional<ipc::Socks5Server>>(text); break;
        case 9: exercise<ipc::FileResult>(text); break;
        case 10: exercise<ipc::SwitchSidesUuidAction>(text); break;
        case 11: exercise<ipc::Key>(text); break;
        case 12: exercise<ipc::MouseButton>(text); break;
        case 13: exercise_frame(text); break;
    }
    return 0;
}
