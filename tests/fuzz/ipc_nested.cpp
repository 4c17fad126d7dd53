// Fuzzes the decoders of the nested IPC message types. The first byte picks the type, the
// rest is the JSON text. Decoding never crashes or leaks; a decoded value written back
// decodes to itself; the text and held readings agree whenever both succeed.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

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

template <class T>
void check_round_trip(const T& value) {
    if (!writes_back(value)) return;
    const std::string text = jm::encode(value);
    if (!json::is_valid_utf8(text)) std::abort();
    const auto again = jm::decode<T>(text);
    if (!again || !(*again == value)) std::abort();
}

template <class T>
void exercise(std::string_view text) {
    const auto from_text = jm::decode<T>(text);
    if (from_text) check_round_trip(*from_text);
    auto held = json::parse(text);
    if (!held) {
        if (from_text) std::abort();  // the text reader accepted malformed JSON
        return;
    }
    const auto from_held = jm::decode_held<T>(std::move(*held));
    if (from_held) check_round_trip(*from_held);
    if (from_text && from_held && !(*from_text == *from_held)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 13) {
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
    }
    return 0;
}
