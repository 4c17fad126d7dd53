#pragma once

// The nested types of the IPC message model and their JSON form: the whiteboard event with
// its cursor, the proxy settings, the file result, the switch-sides action, the
// portable-service messages, the privacy-mode state, the keyboard, mouse and control
// requests, and the key and mouse-button vocabularies.
//
// Tagged types derive from a std::variant of their variant structs, in declaration order, so
// `index()` is the variant's position; each variant struct describes its name and content in
// `json`. Their codecs come from libs/zelq_common/src/json/mapping.hpp.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "libs/keysim/src/key.hpp"
#include "libs/zelq_common/src/config_json.hpp"
#include "libs/zelq_common/src/json.hpp"
#include "libs/zelq_common/src/json/mapping.hpp"

namespace ipc {

namespace json = zelq_common::json;
namespace jm = zelq_common::json::mapping;

// Bytes in the strict form: an array of integers 0 to 255 only.
using ByteVector = std::vector<std::uint8_t>;

// A byte string: a shared, immutable buffer (copies share the bytes). Read from an array of
// integers 0 to 255 or from a string, whose UTF-8 bytes are taken; written as the array.
class Bytes {
public:
    Bytes() = default;
    explicit Bytes(std::vector<std::uint8_t> bytes);
    Bytes(std::initializer_list<std::uint8_t> bytes) : Bytes(std::vector<std::uint8_t>(bytes)) {}
    static Bytes from_text(std::string_view text);

    std::span<const std::uint8_t> view() const;
    std::size_t size() const { return view().size(); }
    bool empty() const { return size() == 0; }

    bool operator==(const Bytes& other) const;

private:
    std::shared_ptr<const std::vector<std::uint8_t>> bytes_;
};

// --- Cursor and CustomEvent (the whiteboard event)

struct Cursor {
    float x = 0;
    float y = 0;
    std::uint32_t argb = 0;
    std::int32_t btns = 0;
    std::string text;

    // Written with a leading "t":"Cursor", which readers skip like any unknown member.
    static constexpr auto json = jm::record("Cursor", jm::field("x", &Cursor::x), jm::field("y", &Cursor::y),
                                            jm::field("argb", &Cursor::argb), jm::field("btns", &Cursor::btns),
                                            jm::field("text", &Cursor::text))
                                     .with_tag_member();
    bool operator==(const Cursor&) const = default;
};

namespace custom_event {
struct Cursor {
    ipc::Cursor cursor;
    static constexpr auto json = jm::newtype_variant("Cursor", &Cursor::cursor);
    bool operator==(const Cursor&) const = default;
};
struct Clear {
    static constexpr auto json = jm::unit_variant("Clear");
    bool operator==(const Clear&) const = default;
};
struct Exit {
    static constexpr auto json = jm::unit_variant("Exit");
    bool operator==(const Exit&) const = default;
};
}  // namespace custom_event

struct CustomEvent : std::variant<custom_event::Cursor, custom_event::Clear, custom_event::Exit> {
    using variant::variant;
    using variant::operator=;
    static constexpr std::string_view json_tagged = "CustomEvent";
};

// --- Proxy settings

// The proxy settings as IPC messages carry them: the configuration's own record.
using Socks5Server = zelq_common::config::Socks5Server;

// The content of `SocksWs` when present: the proxy settings (none when null) and a text.
using SocksWsPair = std::pair<std::optional<Socks5Server>, std::string>;

// --- File result: {"Ok": bytes} or {"Err": text}

namespace file_result {
struct Ok {
    ByteVector bytes;
    static constexpr auto json = jm::newtype_variant("Ok", &Ok::bytes);
    bool operator==(const Ok&) const = default;
};
struct Err {
    std::string text;
    static constexpr auto json = jm::newtype_variant("Err", &Err::text);
    bool operator==(const Err&) const = default;
};
}  // namespace file_result

struct FileResult : std::variant<file_result::Ok, file_result::Err> {
    using variant::variant;
    using variant::operator=;
    static constexpr std::string_view json_plain = "FileResult";
};

// --- Switch-sides action

enum class SwitchSidesUuidAction : std::uint8_t { Check, Consume };

// --- Portable-service messages

namespace data_portable_service {
struct Ping {
    static constexpr auto json = jm::unit_variant("Ping");
    bool operator==(const Ping&) const = default;
};
struct Pong {
    static constexpr auto json = jm::unit_variant("Pong");
    bool operator==(const Pong&) const = default;
};
struct AuthToken {
    std::string token;
    static constexpr auto json = jm::newtype_variant("AuthToken", &AuthToken::token);
    bool operator==(const AuthToken&) const = default;
};
struct AuthResult {
    bool ok = false;
    static constexpr auto json = jm::newtype_variant("AuthResult", &AuthResult::ok);
    bool operator==(const AuthResult&) const = default;
};
struct ConnCount {
    std::optional<std::uint64_t> count;
    static constexpr auto json = jm::newtype_variant<jm::OptionalCountCodec>("ConnCount", &ConnCount::count);
    bool operator==(const ConnCount&) const = default;
};
struct Mouse {
    std::tuple<ByteVector, std::int32_t, std::string, std::uint32_t, bool, bool> value;
    static constexpr auto json = jm::newtype_variant("Mouse", &Mouse::value);
    bool operator==(const Mouse&) const = default;
};
struct Pointer {
    std::tuple<ByteVector, std::int32_t> value;
    static constexpr auto json = jm::newtype_variant("Pointer", &Pointer::value);
    bool operator==(const Pointer&) const = default;
};
struct Key {
    ByteVector bytes;
    static constexpr auto json = jm::newtype_variant("Key", &Key::bytes);
    bool operator==(const Key&) const = default;
};
struct RequestStart {
    static constexpr auto json = jm::unit_variant("RequestStart");
    bool operator==(const RequestStart&) const = default;
};
struct WillClose {
    static constexpr auto json = jm::unit_variant("WillClose");
    bool operator==(const WillClose&) const = default;
};
struct CmShowElevation {
    bool show = false;
    static constexpr auto json = jm::newtype_variant("CmShowElevation", &CmShowElevation::show);
    bool operator==(const CmShowElevation&) const = default;
};
}  // namespace data_portable_service

struct DataPortableService
    : std::variant<data_portable_service::Ping, data_portable_service::Pong, data_portable_service::AuthToken,
                   data_portable_service::AuthResult, data_portable_service::ConnCount, data_portable_service::Mouse,
                   data_portable_service::Pointer, data_portable_service::Key, data_portable_service::RequestStart,
                   data_portable_service::WillClose, data_portable_service::CmShowElevation> {
    using variant::variant;
    using variant::operator=;
    static constexpr std::string_view json_tagged = "DataPortableService";
};

// --- Privacy-mode state

namespace privacy_mode_state {
struct OffSucceeded {
    static constexpr auto json = jm::unit_variant("OffSucceeded");
    bool operator==(const OffSucceeded&) const = default;
};
struct OffByPeer {
    static constexpr auto json = jm::unit_variant("OffByPeer");
    bool operator==(const OffByPeer&) const = default;
};
struct OffUnknown {
    static constexpr auto json = jm::unit_variant("OffUnknown");
    bool operator==(const OffUnknown&) const = default;
};
}  // namespace privacy_mode_state

struct PrivacyModeState
    : std::variant<privacy_mode_state::OffSucceeded, privacy_mode_state::OffByPeer, privacy_mode_state::OffUnknown> {
    using variant::variant;
    using variant::operator=;
    static constexpr std::string_view json_tagged = "PrivacyModeState";
};

// --- Keys and mouse buttons

enum class MouseButton : std::uint8_t {
    Left, Middle, Right, Back, Forward, ScrollUp, ScrollDown, ScrollLeft, ScrollRight,
};

// The key type is the input-simulation library's.
using keysim::Key;
using keysim::KeyName;
using keysim::kKeyNames;

// --- Keyboard, mouse and control requests

namespace data_keyboard {
struct Sequence {
    std::string text;
    static constexpr auto json = jm::newtype_variant("Sequence", &Sequence::text);
    bool operator==(const Sequence&) const = default;
};
struct KeyDown {
    ipc::Key key;
    static constexpr auto json = jm::newtype_variant("KeyDown", &KeyDown::key);
    bool operator==(const KeyDown&) const = default;
};
struct KeyUp {
    ipc::Key key;
    static constexpr auto json = jm::newtype_variant("KeyUp", &KeyUp::key);
    bool operator==(const KeyUp&) const = default;
};
struct KeyClick {
    ipc::Key key;
    static constexpr auto json = jm::newtype_variant("KeyClick", &KeyClick::key);
    bool operator==(const KeyClick&) const = default;
};
struct GetKeyState {
    ipc::Key key;
    static constexpr auto json = jm::newtype_variant("GetKeyState", &GetKeyState::key);
    bool operator==(const GetKeyState&) const = default;
};
}  // namespace data_keyboard

struct DataKeyboard : std::variant<data_keyboard::Sequence, data_keyboard::KeyDown, data_keyboard::KeyUp,
                                   data_keyboard::KeyClick, data_keyboard::GetKeyState> {
    using variant::variant;
    using variant::operator=;
    static constexpr std::string_view json_tagged = "DataKeyboard";
};

namespace data_keyboard_response {
struct GetKeyState {
    bool down = false;
    static constexpr auto json = jm::newtype_variant("GetKeyState", &GetKeyState::down);
    bool operator==(const GetKeyState&) const = default;
};
}  // namespace data_keyboard_response

struct DataKeyboardResponse : std::variant<data_keyboard_response::GetKeyState> {
    using variant::variant;
    using variant::operator=;
    static constexpr std::string_view json_tagged = "DataKeyboardResponse";
};

namespace data_mouse {
struct MoveTo {
    std::int32_t x = 0;
    std::int32_t y = 0;
    static constexpr auto json = jm::tuple_variant("MoveTo", &MoveTo::x, &MoveTo::y);
    bool operator==(const MoveTo&) const = default;
};
struct MoveRelative {
    std::int32_t dx = 0;
    std::int32_t dy = 0;
    static constexpr auto json = jm::tuple_variant("MoveRelative", &MoveRelative::dx, &MoveRelative::dy);
    bool operator==(const MoveRelative&) const = default;
};
struct Down {
    MouseButton button = MouseButton::Left;
    static constexpr auto json = jm::newtype_variant("Down", &Down::button);
    bool operator==(const Down&) const = default;
};
struct Up {
    MouseButton button = MouseButton::Left;
    static constexpr auto json = jm::newtype_variant("Up", &Up::button);
    bool operator==(const Up&) const = default;
};
struct Click {
    MouseButton button = MouseButton::Left;
    static constexpr auto json = jm::newtype_variant("Click", &Click::button);
    bool operator==(const Click&) const = default;
};
struct ScrollX {
    std::int32_t delta = 0;
    static constexpr auto json = jm::newtype_variant("ScrollX", &ScrollX::delta);
    bool operator==(const ScrollX&) const = default;
};
struct ScrollY {
    std::int32_t delta = 0;
    static constexpr auto json = jm::newtype_variant("ScrollY", &ScrollY::delta);
    bool operator==(const ScrollY&) const = default;
};
struct Refresh {
    static constexpr auto json = jm::unit_variant("Refresh");
    bool operator==(const Refresh&) const = default;
};
}  // namespace data_mouse

struct DataMouse : std::variant<data_mouse::MoveTo, data_mouse::MoveRelative, data_mouse::Down, data_mouse::Up,
                                data_mouse::Click, data_mouse::ScrollX, data_mouse::ScrollY, data_mouse::Refresh> {
    using variant::variant;
    using variant::operator=;
    static constexpr std::string_view json_tagged = "DataMouse";
};

namespace data_control {
struct Resolution {
    std::int32_t minx = 0;
    std::int32_t maxx = 0;
    std::int32_t miny = 0;
    std::int32_t maxy = 0;
    static constexpr auto json =
        jm::struct_variant("Resolution", jm::field("minx", &Resolution::minx), jm::field("maxx", &Resolution::maxx),
                           jm::field("miny", &Resolution::miny), jm::field("maxy", &Resolution::maxy));
    bool operator==(const Resolution&) const = default;
};
}  // namespace data_control

struct DataControl : std::variant<data_control::Resolution> {
    using variant::variant;
    using variant::operator=;
    static constexpr std::string_view json_tagged = "DataControl";
};

// The plain-variant table of Key: 80 names without content, "Layout" with a character and
// "Raw" with a u16 code.
struct KeyTraits {
    static constexpr std::size_t size = kKeyNames.size();
    static constexpr const auto& names = kKeyNames;
    static constexpr bool has_content(std::size_t i) {
        return i == static_cast<std::size_t>(KeyName::Layout) || i == static_cast<std::size_t>(KeyName::Raw);
    }
    template <class Src>
    static void read_content(Src& src, std::size_t i, Key& out) {
        if (i == static_cast<std::size_t>(KeyName::Layout)) {
            char32_t c = 0;
            if (jm::read(src, c)) out = Key::layout_of(c);
        } else {
            std::uint16_t code = 0;
            if (jm::read(src, code)) out = Key::raw_code(code);
        }
    }
    static void set_unit(std::size_t i, Key& out) { out = Key::named(static_cast<KeyName>(i)); }
    static std::size_t index(const Key& key) { return static_cast<std::size_t>(key.name); }
    static void write_content(json::Writer& w, const Key& key) {
        if (key.name == KeyName::Layout)
            w.character(key.layout);
        else
            w.integer(key.raw);
    }
};

}  // namespace ipc

namespace zelq_common::json::mapping {

template <>
struct EnumNames<ipc::SwitchSidesUuidAction> {
    static constexpr std::array<std::string_view, 2> names = {"Check", "Consume"};
};

template <>
struct EnumNames<ipc::MouseButton> {
    static constexpr std::array<std::string_view, 9> names = {
        "Left", "Middle", "Right", "Back", "Forward", "ScrollUp", "ScrollDown", "ScrollLeft", "ScrollRight",
    };
};

template <>
struct Codec<ipc::Key> : PlainCodec<ipc::Key, ipc::KeyTraits> {};

// Byte strings in the lenient form.
template <>
struct Codec<ipc::Bytes> {
    template <class Src>
    static void read(Src& src, ipc::Bytes& out) {
        switch (src.peek()) {
            case Kind::String: {
                std::string_view text;
                if (src.take_str(text)) out = ipc::Bytes::from_text(text);
                return;
            }
            case Kind::Array: {
                ipc::ByteVector bytes;
                if (mapping::read(src, bytes)) out = ipc::Bytes(std::move(bytes));
                return;
            }
            default: fail_type(src, Expected::text("byte array")); return;
        }
    }
    static void write(Writer& w, const ipc::Bytes& v);
};

}  // namespace zelq_common::json::mapping

namespace ipc {

// The steps that the readers of `Data` contents use, by the names the message model gives
// them. Readers "straight from the text" take the reader at the value and report failures
// through it; "buffered" ones decode a held value (a content that came before its tag).

// Straight from the text.
bool decode_data_portable_service(json::Reader& reader, DataPortableService& out);
bool decode_custom_event(json::Reader& reader, CustomEvent& out);
bool decode_cursor(json::Reader& reader, Cursor& out);
bool decode_switch_sides_uuid_action(json::Reader& reader, SwitchSidesUuidAction& out);
bool decode_mouse_button(json::Reader& reader, MouseButton& out);
bool decode_key(json::Reader& reader, Key& out);
bool decode_file_result(json::Reader& reader, FileResult& out);
// Null (no proxy) or the proxy settings record.
bool decode_optional_socks5_server(json::Reader& reader, std::optional<Socks5Server>& out);

// The value of "t" straight from the text (a name string, or a one-member object whose value
// is null), and the content of the variant at `index` straight from the text, for readers
// that handle the tagged form of these types themselves.
std::optional<std::size_t> read_data_keyboard_tag(json::Reader& reader);
bool decode_data_keyboard_content(json::Reader& reader, std::size_t index, DataKeyboard& out);
std::optional<std::size_t> read_data_keyboard_response_tag(json::Reader& reader);
std::optional<std::size_t> read_data_mouse_tag(json::Reader& reader);
bool decode_data_mouse_content(json::Reader& reader, std::size_t index, DataMouse& out);
std::optional<std::size_t> read_data_control_tag(json::Reader& reader);
bool decode_data_control_content(json::Reader& reader, std::size_t index, DataControl& out);
std::optional<std::size_t> read_privacy_mode_state_tag(json::Reader& reader);

// Name lookups: the variant's position, or the unrecognised-variant failure.
json::Result<std::size_t> match_custom_event_variant_name(std::string_view name);
json::Result<std::size_t> match_data_portable_service_variant_name(std::string_view name);
json::Result<std::size_t> match_privacy_mode_state_variant_name(std::string_view name);
json::Result<std::size_t> match_data_keyboard_variant_name(std::string_view name);
json::Result<std::size_t> match_data_keyboard_response_variant_name(std::string_view name);
json::Result<std::size_t> match_data_mouse_variant_name(std::string_view name);
json::Result<std::size_t> match_data_control_variant_name(std::string_view name);
json::Result<std::size_t> match_file_result_variant_name(std::string_view name);
json::Result<std::size_t> match_switch_sides_uuid_action_name(std::string_view name);
json::Result<std::size_t> match_key_name(std::string_view name);
json::Result<std::size_t> match_mouse_button_name(std::string_view name);

// The tag element of an array form inside held content: a name or a position.
json::Result<std::size_t> parse_buffered_custom_event_variant(json::Value element);
json::Result<std::size_t> parse_buffered_data_portable_service_variant(json::Value element);
json::Result<std::size_t> parse_buffered_privacy_mode_state_variant(json::Value element);
json::Result<std::size_t> parse_buffered_data_keyboard_variant(json::Value element);
json::Result<std::size_t> parse_buffered_data_keyboard_response_variant(json::Value element);
json::Result<std::size_t> parse_buffered_data_mouse_variant(json::Value element);
json::Result<std::size_t> parse_buffered_data_control_variant(json::Value element);

// The held value of "t": a name, or a one-member object whose value is null or {}.
json::Result<std::size_t> read_buffered_custom_event_tag(json::Value tag);
json::Result<std::size_t> read_buffered_data_portable_service_tag(json::Value tag);
json::Result<std::size_t> read_buffered_privacy_mode_state_tag(json::Value tag);
json::Result<std::size_t> read_buffered_data_keyboard_tag(json::Value tag);
json::Result<std::size_t> read_buffered_data_keyboard_response_tag(json::Value tag);
json::Result<std::size_t> read_buffered_data_mouse_tag(json::Value tag);
json::Result<std::size_t> read_buffered_data_control_tag(json::Value tag);

// The held content of the variant at `index`.
json::Result<CustomEvent> decode_buffered_custom_event_content(std::size_t index, json::Value content);
json::Result<DataPortableService> decode_buffered_data_portable_service_content(std::size_t index,
                                                                                json::Value content);
json::Result<DataKeyboard> decode_buffered_data_keyboard_content(std::size_t index, json::Value content);
json::Result<DataMouse> decode_buffered_data_mouse_content(std::size_t index, json::Value content);
// The content of DataControl's one variant.
json::Result<DataControl> decode_buffered_resolution(json::Value content);

// Whole held values.
json::Result<Socks5Server> decode_buffered_socks5_server(json::Value value);
json::Result<std::unique_ptr<SocksWsPair>> decode_buffered_socks_ws_pair(json::Value value);
json::Result<FileResult> decode_buffered_file_result(json::Value value);
json::Result<SwitchSidesUuidAction> decode_buffered_switch_sides_uuid_action(json::Value value);
json::Result<Key> decode_buffered_key(json::Value value);
json::Result<MouseButton> decode_buffered_mouse_button(json::Value value);

// Writers. The "_content" writers of the four requests and the portable-service message put
// the member "c" of the enclosing `Data` object and then the nested object.
void write_data_keyboard_content(json::Writer& w, const DataKeyboard& value);
void write_data_keyboard_response_content(json::Writer& w, const DataKeyboardResponse& value);
void write_data_mouse_content(json::Writer& w, const DataMouse& value);
void write_data_control_content(json::Writer& w, const DataControl& value);
void write_data_portable_service_content(json::Writer& w, const DataPortableService& value);
void write_optional_socks5_server(json::Writer& w, const std::optional<Socks5Server>& value);
// The member "result".
void write_file_result_member(json::Writer& w, const FileResult& value);
void write_key_content(json::Writer& w, const Key& key);
void write_key_layout(json::Writer& w, char32_t c);
void write_key_raw(json::Writer& w, std::uint16_t code);
void write_mouse_button_content(json::Writer& w, MouseButton button);

}  // namespace ipc
