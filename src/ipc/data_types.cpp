/*
 * Gives the IPC message types their decoding and encoding entry points as ordinary functions, so
 * that the mapping templates for these types are reached by plain names. A message can be read in
 * two ways: directly from a reader, which fills an out parameter, or from a held value, which is
 * moved in and comes back as a result carrying either the value or the error. For tagged types
 * both ways run in two steps: the tag yields a variant position, and that position then selects
 * how the content is decoded. The writers go the other way and append to a writer whose enclosing
 * object the caller has already begun. The shared byte string is implemented here too.
 */
#include "src/ipc/data_types.hpp"

#include <algorithm>

namespace ipc {

// Takes over the vector's storage by move and freezes it behind a pointer to const, which is what
// lets copies share one buffer. An empty vector still gets a buffer, so the pointer is null only
// for a default-constructed or moved-from object.
Bytes::Bytes(std::vector<std::uint8_t> bytes)
    : bytes_(std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes))) {}

// Copies the text, so the view need not outlive the call. Embedded zero bytes are kept and no
// terminator is added.
Bytes Bytes::from_text(std::string_view text) {
    // Each char converts modulo 256, so bytes above 127 survive even where char is signed: a UTF-8
    // "é" becomes 195, 169.
    return Bytes(std::vector<std::uint8_t>(text.begin(), text.end()));
}

// The span borrows the shared buffer and stays valid only while some copy that shares it is alive.
std::span<const std::uint8_t> Bytes::view() const {
    // Default construction leaves no buffer, and dereferencing the null pointer would be
    // undefined; size(), empty() and comparison all rely on this check.
    if (!bytes_) return {};
    return *bytes_;
}

// Compares contents, not buffer identity, so a default-constructed object equals one built from an
// empty vector.
bool Bytes::operator==(const Bytes& other) const { return std::ranges::equal(view(), other.view()); }

namespace {

// The type of the out parameter alone selects the codec, so the decoders below differ only in
// their signatures.
template <class T>
bool decode_at(json::Reader& reader, T& out) {
    return jm::read(reader, out);
}

// A value written as the member "c" of the enclosing object.
template <class T>
void write_content_member(json::Writer& w, const T& value) {
    // The key has to precede its value, and the caller must be inside an open object at this
    // point.
    w.key("c");
    jm::write(w, value);
}

}  // namespace

bool decode_data_portable_service(json::Reader& reader, DataPortableService& out) { return decode_at(reader, out); }
bool decode_custom_event(json::Reader& reader, CustomEvent& out) { return decode_at(reader, out); }
bool decode_cursor(json::Reader& reader, Cursor& out) { return decode_at(reader, out); }
bool decode_switch_sides_uuid_action(json::Reader& reader, SwitchSidesUuidAction& out) {
    return decode_at(reader, out);
}
bool decode_mouse_button(json::Reader& reader, MouseButton& out) { return decode_at(reader, out); }
bool decode_key(json::Reader& reader, Key& out) { return decode_at(reader, out); }
bool decode_file_result(json::Reader& reader, FileResult& out) { return decode_at(reader, out); }
bool decode_optional_socks5_server(json::Reader& reader, std::optional<Socks5Server>& out) {
    return decode_at(reader, out);
}

std::optional<std::size_t> read_data_keyboard_tag(json::Reader& reader) {
    return jm::read_tag_value<DataKeyboard>(reader);
}
// The index is the position from read_data_keyboard_tag, counted in the variant's declaration
// order: 0 is Sequence, 1 is KeyDown, 4 is GetKeyState. Reordering the alternatives changes what
// each index decodes.
bool decode_data_keyboard_content(json::Reader& reader, std::size_t index, DataKeyboard& out) {
    return jm::read_content_at(reader, index, out);
}
std::optional<std::size_t> read_data_keyboard_response_tag(json::Reader& reader) {
    return jm::read_tag_value<DataKeyboardResponse>(reader);
}
std::optional<std::size_t> read_data_mouse_tag(json::Reader& reader) { return jm::read_tag_value<DataMouse>(reader); }
// Pairs with read_data_mouse_tag in the same way; index 2, for example, selects Down, whose
// content is a button.
bool decode_data_mouse_content(json::Reader& reader, std::size_t index, DataMouse& out) {
    return jm::read_content_at(reader, index, out);
}
std::optional<std::size_t> read_data_control_tag(json::Reader& reader) {
    return jm::read_tag_value<DataControl>(reader);
}
bool decode_data_control_content(json::Reader& reader, std::size_t index, DataControl& out) {
    return jm::read_content_at(reader, index, out);
}
std::optional<std::size_t> read_privacy_mode_state_tag(json::Reader& reader) {
    return jm::read_tag_value<PrivacyModeState>(reader);
}

json::Result<std::size_t> match_custom_event_variant_name(std::string_view name) {
    return jm::match_variant_name<CustomEvent>(name);
}
json::Result<std::size_t> match_data_portable_service_variant_name(std::string_view name) {
    return jm::match_variant_name<DataPortableService>(name);
}
json::Result<std::size_t> match_privacy_mode_state_variant_name(std::string_view name) {
    return jm::match_variant_name<PrivacyModeState>(name);
}
json::Result<std::size_t> match_data_keyboard_variant_name(std::string_view name) {
    return jm::match_variant_name<DataKeyboard>(name);
}
json::Result<std::size_t> match_data_keyboard_response_variant_name(std::string_view name) {
    return jm::match_variant_name<DataKeyboardResponse>(name);
}
json::Result<std::size_t> match_data_mouse_variant_name(std::string_view name) {
    return jm::match_variant_name<DataMouse>(name);
}
json::Result<std::size_t> match_data_control_variant_name(std::string_view name) {
    return jm::match_variant_name<DataControl>(name);
}
json::Result<std::size_t> match_file_result_variant_name(std::string_view name) {
    return jm::match_variant_name<FileResult>(name);
}
// Enums have no variant structs to carry their names, so the lookup uses the EnumNames table. Its
// order must follow the enumerators for a position to be usable as the enum value: "Consume" gives
// 1.
json::Result<std::size_t> match_switch_sides_uuid_action_name(std::string_view name) {
    return jm::match_name(jm::EnumNames<SwitchSidesUuidAction>::names, name);
}
// The table also holds "Layout" and "Raw", so a match does not by itself make a complete key;
// those two still need their content read.
json::Result<std::size_t> match_key_name(std::string_view name) { return jm::match_name(kKeyNames, name); }
// "Back" gives 3, the value of MouseButton::Back.
json::Result<std::size_t> match_mouse_button_name(std::string_view name) {
    return jm::match_name(jm::EnumNames<MouseButton>::names, name);
}

json::Result<std::size_t> parse_buffered_custom_event_variant(json::Value element) {
    return jm::parse_held_variant<CustomEvent>(std::move(element));
}
json::Result<std::size_t> parse_buffered_data_portable_service_variant(json::Value element) {
    return jm::parse_held_variant<DataPortableService>(std::move(element));
}
json::Result<std::size_t> parse_buffered_privacy_mode_state_variant(json::Value element) {
    return jm::parse_held_variant<PrivacyModeState>(std::move(element));
}
json::Result<std::size_t> parse_buffered_data_keyboard_variant(json::Value element) {
    return jm::parse_held_variant<DataKeyboard>(std::move(element));
}
json::Result<std::size_t> parse_buffered_data_keyboard_response_variant(json::Value element) {
    return jm::parse_held_variant<DataKeyboardResponse>(std::move(element));
}
json::Result<std::size_t> parse_buffered_data_mouse_variant(json::Value element) {
    return jm::parse_held_variant<DataMouse>(std::move(element));
}
json::Result<std::size_t> parse_buffered_data_control_variant(json::Value element) {
    return jm::parse_held_variant<DataControl>(std::move(element));
}

// A held tag can be an object as well as a name, which is why it has its own path beside the
// array-element parsers above.
json::Result<std::size_t> read_buffered_custom_event_tag(json::Value tag) {
    return jm::read_held_tag<CustomEvent>(std::move(tag));
}
json::Result<std::size_t> read_buffered_data_portable_service_tag(json::Value tag) {
    return jm::read_held_tag<DataPortableService>(std::move(tag));
}
json::Result<std::size_t> read_buffered_privacy_mode_state_tag(json::Value tag) {
    return jm::read_held_tag<PrivacyModeState>(std::move(tag));
}
json::Result<std::size_t> read_buffered_data_keyboard_tag(json::Value tag) {
    return jm::read_held_tag<DataKeyboard>(std::move(tag));
}
json::Result<std::size_t> read_buffered_data_keyboard_response_tag(json::Value tag) {
    return jm::read_held_tag<DataKeyboardResponse>(std::move(tag));
}
json::Result<std::size_t> read_buffered_data_mouse_tag(json::Value tag) {
    return jm::read_held_tag<DataMouse>(std::move(tag));
}
json::Result<std::size_t> read_buffered_data_control_tag(json::Value tag) {
    return jm::read_held_tag<DataControl>(std::move(tag));
}

// The position must already be known from the tag; the content alone does not say which
// alternative it belongs to.
json::Result<CustomEvent> decode_buffered_custom_event_content(std::size_t index, json::Value content) {
    return jm::decode_held_content<CustomEvent>(index, std::move(content));
}
json::Result<DataPortableService> decode_buffered_data_portable_service_content(std::size_t index,
                                                                                json::Value content) {
    return jm::decode_held_content<DataPortableService>(index, std::move(content));
}
json::Result<DataKeyboard> decode_buffered_data_keyboard_content(std::size_t index, json::Value content) {
    return jm::decode_held_content<DataKeyboard>(index, std::move(content));
}
json::Result<DataMouse> decode_buffered_data_mouse_content(std::size_t index, json::Value content) {
    return jm::decode_held_content<DataMouse>(index, std::move(content));
}
// Takes no index because Resolution is the sole alternative, at position 0. Placing another
// alternative ahead of it would make this constant select the wrong type.
json::Result<DataControl> decode_buffered_resolution(json::Value content) {
    return jm::decode_held_content<DataControl>(0, std::move(content));
}

json::Result<Socks5Server> decode_buffered_socks5_server(json::Value value) {
    return jm::decode_held<Socks5Server>(std::move(value));
}
// Decodes the pair by value first and moves it to the heap only on success, so a successful result
// always holds a non-null pointer.
json::Result<std::unique_ptr<SocksWsPair>> decode_buffered_socks_ws_pair(json::Value value) {
    auto pair = jm::decode_held<SocksWsPair>(std::move(value));
    // The two result types differ, so the error has to be rewrapped instead of returning the
    // failed result as it is.
    if (!pair) return std::unexpected(std::move(pair.error()));
    return std::make_unique<SocksWsPair>(std::move(*pair));
}
json::Result<FileResult> decode_buffered_file_result(json::Value value) {
    return jm::decode_held<FileResult>(std::move(value));
}
json::Result<SwitchSidesUuidAction> decode_buffered_switch_sides_uuid_action(json::Value value) {
    return jm::decode_held<SwitchSidesUuidAction>(std::move(value));
}
json::Result<Key> decode_buffered_key(json::Value value) { return jm::decode_held<Key>(std::move(value)); }
json::Result<MouseButton> decode_buffered_mouse_button(json::Value value) {
    return jm::decode_held<MouseButton>(std::move(value));
}

void write_data_keyboard_content(json::Writer& w, const DataKeyboard& value) { write_content_member(w, value); }
void write_data_keyboard_response_content(json::Writer& w, const DataKeyboardResponse& value) {
    write_content_member(w, value);
}
void write_data_mouse_content(json::Writer& w, const DataMouse& value) { write_content_member(w, value); }
void write_data_control_content(json::Writer& w, const DataControl& value) { write_content_member(w, value); }
void write_data_portable_service_content(json::Writer& w, const DataPortableService& value) {
    write_content_member(w, value);
}
// Writes the value alone, with no member key, so inside an object the caller must write the key
// first.
void write_optional_socks5_server(json::Writer& w, const std::optional<Socks5Server>& value) { jm::write(w, value); }
// Same key-then-value order as write_content_member, under a different member name.
void write_file_result_member(json::Writer& w, const FileResult& value) {
    w.key("result");
    jm::write(w, value);
}
void write_key_content(json::Writer& w, const Key& key) { jm::write(w, key); }
// Wraps the character in a Key so that it is written through the same codec as any other key,
// variant name included, and not as a bare character.
void write_key_layout(json::Writer& w, char32_t c) { jm::write(w, Key::layout_of(c)); }
// Likewise keeps the "Raw" name with the number, so a reader can tell a code from a character.
void write_key_raw(json::Writer& w, std::uint16_t code) { jm::write(w, Key::raw_code(code)); }
void write_mouse_button_content(json::Writer& w, MouseButton button) { jm::write(w, button); }

}  // namespace ipc

namespace zelq_common::json::mapping {

// Going through view() makes a default-constructed value write as an empty byte sequence. The form
// read is not remembered: a value read from the string "ab" is written as the numbers 97 and 98.
void Codec<ipc::Bytes>::write(Writer& w, const ipc::Bytes& v) { w.bytes(v.view()); }

}  // namespace zelq_common::json::mapping
