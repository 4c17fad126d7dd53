#pragma once

// The IPC message `Data`: its 60 variants in declaration order, their JSON form, the frame
// decoder and the encoder. The variant index is the position in the std::variant, which is
// the number logs print as the data kind.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "libs/zelq_common/src/config.hpp"
#include "libs/zelq_common/src/config_json.hpp"
#include "libs/zelq_common/src/json.hpp"
#include "libs/zelq_common/src/json/mapping.hpp"
#include "src/ipc/data_types.hpp"
#include "src/ipc/fs.hpp"

namespace ipc {

// The two configuration records of `SyncConfig`.
using ConfigPair = zelq_common::config_json::ConfigPair;

namespace data {

// A content held through an owning pointer (none when absent) whose copies copy the content,
// so that Data stays an ordinary value type.
template <class T>
struct OutOfLine {
    std::unique_ptr<T> value;

    OutOfLine() = default;
    explicit OutOfLine(std::unique_ptr<T> content) : value(std::move(content)) {}
    OutOfLine(const OutOfLine& other) : value(other.value ? std::make_unique<T>(*other.value) : nullptr) {}
    OutOfLine(OutOfLine&&) noexcept = default;
    OutOfLine& operator=(const OutOfLine& other) { return *this = OutOfLine(other); }
    OutOfLine& operator=(OutOfLine&&) noexcept = default;

    bool operator==(const OutOfLine& other) const {
        return value && other.value ? *value == *other.value : value == other.value;
    }
};

// Records.
struct Login {
    std::int32_t id = 0;
    bool is_file_transfer = false;
    bool is_view_camera = false;
    bool is_terminal = false;
    std::string peer_id;
    std::string name;
    std::string avatar;
    bool authorized = false;
    std::string port_forward;
    bool keyboard = false;
    bool clipboard = false;
    bool audio = false;
    bool file = false;
    bool file_transfer_enabled = false;
    bool restart = false;
    bool recording = false;
    bool block_input = false;
    bool privacy_mode = false;
    bool from_switch = false;
    static constexpr auto json = jm::struct_variant(
        "Login", jm::field("id", &Login::id), jm::field("is_file_transfer", &Login::is_file_transfer),
        jm::field("is_view_camera", &Login::is_view_camera), jm::field("is_terminal", &Login::is_terminal),
        jm::field("peer_id", &Login::peer_id), jm::field("name", &Login::name), jm::field("avatar", &Login::avatar),
        jm::field("authorized", &Login::authorized), jm::field("port_forward", &Login::port_forward),
        jm::field("keyboard", &Login::keyboard), jm::field("clipboard", &Login::clipboard),
        jm::field("audio", &Login::audio), jm::field("file", &Login::file),
        jm::field("file_transfer_enabled", &Login::file_transfer_enabled), jm::field("restart", &Login::restart),
        jm::field("recording", &Login::recording), jm::field("block_input", &Login::block_input),
        jm::field("privacy_mode", &Login::privacy_mode), jm::field("from_switch", &Login::from_switch));
    bool operator==(const Login&) const = default;
};

struct ChatMessage {
    std::string text;
    static constexpr auto json = jm::struct_variant("ChatMessage", jm::field("text", &ChatMessage::text));
    bool operator==(const ChatMessage&) const = default;
};

struct SwitchPermission {
    std::string name;
    bool enabled = false;
    static constexpr auto json = jm::struct_variant("SwitchPermission", jm::field("name", &SwitchPermission::name),
                                                    jm::field("enabled", &SwitchPermission::enabled));
    bool operator==(const SwitchPermission&) const = default;
};

// A variant with no content.
#define QV_DATA_UNIT(Name)                                    \
    struct Name {                                             \
        static constexpr auto json = jm::unit_variant(#Name); \
        bool operator==(const Name&) const = default;         \
    };

// A variant with one value.
#define QV_DATA_NEWTYPE(Name, ...)                                              \
    struct Name {                                                               \
        __VA_ARGS__ value{};                                                    \
        static constexpr auto json = jm::newtype_variant(#Name, &Name::value); \
        bool operator==(const Name&) const = default;                           \
    };

// A content that counts things: its failures name it "usize".
#define QV_DATA_COUNT(Name, Type, Form)                                                   \
    struct Name {                                                                         \
        Type value{};                                                                     \
        static constexpr auto json = jm::newtype_variant<jm::Form>(#Name, &Name::value); \
        bool operator==(const Name&) const = default;                                     \
    };

QV_DATA_NEWTYPE(SystemInfo, std::optional<std::string>)
QV_DATA_NEWTYPE(ClickTime, std::int64_t)
QV_DATA_NEWTYPE(MouseMoveTime, std::int64_t)
QV_DATA_UNIT(Authorize)
QV_DATA_UNIT(Close)
QV_DATA_NEWTYPE(UserSid, std::optional<std::uint32_t>)
QV_DATA_NEWTYPE(OnlineStatus, std::optional<std::pair<std::int64_t, bool>>)
QV_DATA_NEWTYPE(Config, std::pair<std::string, std::optional<std::string>>)
QV_DATA_NEWTYPE(Options, std::optional<zelq_common::config::StringMap>)
QV_DATA_NEWTYPE(NatType, std::optional<std::int32_t>)
QV_DATA_NEWTYPE(ConfirmedKey, std::optional<std::pair<ByteVector, ByteVector>>)
QV_DATA_NEWTYPE(RawMessage, ByteVector)
QV_DATA_NEWTYPE(Socks, std::optional<Socks5Server>)
QV_DATA_NEWTYPE(FS, ipc::FS)
QV_DATA_UNIT(Test)

// Out of line: the records are by far the largest content.
struct SyncConfig : OutOfLine<ConfigPair> {
    using OutOfLine::OutOfLine;
    static constexpr auto json = jm::newtype_variant("SyncConfig", &SyncConfig::value);
};

QV_DATA_NEWTYPE(ClipboardFileEnabled, bool)
QV_DATA_NEWTYPE(PrivacyModeState, std::tuple<std::int32_t, ipc::PrivacyModeState, std::string>)
QV_DATA_UNIT(TestRendezvousServer)
QV_DATA_UNIT(Deployed)
QV_DATA_NEWTYPE(Keyboard, DataKeyboard)
QV_DATA_NEWTYPE(KeyboardResponse, DataKeyboardResponse)
QV_DATA_NEWTYPE(Mouse, DataMouse)
QV_DATA_NEWTYPE(Control, DataControl)
QV_DATA_NEWTYPE(Theme, std::string)
QV_DATA_NEWTYPE(Language, std::string)
QV_DATA_UNIT(Empty)
QV_DATA_UNIT(Disconnected)
QV_DATA_NEWTYPE(DataPortableService, ipc::DataPortableService)
QV_DATA_NEWTYPE(SwitchSidesRequest, std::string)

// The one variant declared with four separate content elements.
struct SwitchSidesUuid {
    std::string first;
    std::string second;
    SwitchSidesUuidAction action = SwitchSidesUuidAction::Check;
    std::optional<bool> flag;
    static constexpr auto json =
        jm::tuple_variant("SwitchSidesUuid", &SwitchSidesUuid::first, &SwitchSidesUuid::second,
                          &SwitchSidesUuid::action, &SwitchSidesUuid::flag);
    bool operator==(const SwitchSidesUuid&) const = default;
};

QV_DATA_UNIT(SwitchSidesBack)
QV_DATA_NEWTYPE(UrlLink, std::string)
QV_DATA_UNIT(VoiceCallIncoming)
QV_DATA_UNIT(StartVoiceCall)
QV_DATA_NEWTYPE(VoiceCallResponse, bool)
QV_DATA_NEWTYPE(CloseVoiceCall, std::string)
QV_DATA_NEWTYPE(FileTransferLog, std::pair<std::string, std::string>)
QV_DATA_NEWTYPE(CmErr, std::string)

// The file-transfer results; their numbers are those of the FS read requests.
struct ReadJobInitResult {
    std::int32_t id = 0;
    std::int32_t file_num = 0;
    bool include_hidden = false;
    std::int32_t conn_id = 0;
    FileResult result;
    static constexpr auto json = jm::struct_variant(
        "ReadJobInitResult", jm::field("id", &ReadJobInitResult::id),
        jm::field("file_num", &ReadJobInitResult::file_num),
        jm::field("include_hidden", &ReadJobInitResult::include_hidden),
        jm::field("conn_id", &ReadJobInitResult::conn_id), jm::field("result", &ReadJobInitResult::result));
    bool operator==(const ReadJobInitResult&) const = default;
};

// `data` holds the block inside one process only: it is never written and never read, so a
// decoded block is always empty.
struct FileBlockFromCM {
    std::int32_t id = 0;
    std::int32_t file_num = 0;
    Bytes data;
    bool compressed = false;
    std::int32_t conn_id = 0;
    static constexpr auto json = jm::struct_variant(
        "FileBlockFromCM", jm::field("id", &FileBlockFromCM::id), jm::field("file_num", &FileBlockFromCM::file_num),
        jm::field("compressed", &FileBlockFromCM::compressed), jm::field("conn_id", &FileBlockFromCM::conn_id));
    bool operator==(const FileBlockFromCM&) const = default;
};

struct FileReadDone {
    std::int32_t id = 0;
    std::int32_t file_num = 0;
    std::int32_t conn_id = 0;
    static constexpr auto json =
        jm::struct_variant("FileReadDone", jm::field("id", &FileReadDone::id),
                           jm::field("file_num", &FileReadDone::file_num), jm::field("conn_id", &FileReadDone::conn_id));
    bool operator==(const FileReadDone&) const = default;
};

struct FileReadError {
    std::int32_t id = 0;
    std::int32_t file_num = 0;
    std::string err;
    std::int32_t conn_id = 0;
    static constexpr auto json = jm::struct_variant(
        "FileReadError", jm::field("id", &FileReadError::id), jm::field("file_num", &FileReadError::file_num),
        jm::field("err", &FileReadError::err), jm::field("conn_id", &FileReadError::conn_id));
    bool operator==(const FileReadError&) const = default;
};

struct FileDigestFromCM {
    std::int32_t id = 0;
    std::int32_t file_num = 0;
    std::uint64_t last_modified = 0;
    std::uint64_t file_size = 0;
    bool is_resume = false;
    std::int32_t conn_id = 0;
    static constexpr auto json = jm::struct_variant(
        "FileDigestFromCM", jm::field("id", &FileDigestFromCM::id),
        jm::field("file_num", &FileDigestFromCM::file_num),
        jm::field("last_modified", &FileDigestFromCM::last_modified),
        jm::field("file_size", &FileDigestFromCM::file_size), jm::field("is_resume", &FileDigestFromCM::is_resume),
        jm::field("conn_id", &FileDigestFromCM::conn_id));
    bool operator==(const FileDigestFromCM&) const = default;
};

struct AllFilesResult {
    std::int32_t id = 0;
    std::int32_t conn_id = 0;
    std::string path;
    FileResult result;
    static constexpr auto json = jm::struct_variant(
        "AllFilesResult", jm::field("id", &AllFilesResult::id), jm::field("conn_id", &AllFilesResult::conn_id),
        jm::field("path", &AllFilesResult::path), jm::field("result", &AllFilesResult::result));
    bool operator==(const AllFilesResult&) const = default;
};

QV_DATA_UNIT(CheckHwcodec)
QV_DATA_COUNT(VideoConnCount, std::optional<std::uint64_t>, OptionalCountCodec)
QV_DATA_NEWTYPE(WaylandScreencastRestoreToken, std::pair<std::string, std::string>)
QV_DATA_NEWTYPE(HwCodecConfig, std::optional<std::string>)
QV_DATA_NEWTYPE(RemoveTrustedDevices, std::vector<Bytes>)
QV_DATA_UNIT(ClearTrustedDevices)
QV_DATA_NEWTYPE(InstallOption, std::optional<std::pair<std::string, std::string>>)
QV_DATA_COUNT(ControllingSessionCount, std::uint64_t, CountCodec)

// Out of line like SyncConfig.
struct SocksWs : OutOfLine<SocksWsPair> {
    using OutOfLine::OutOfLine;
    static constexpr auto json = jm::newtype_variant("SocksWs", &SocksWs::value);
};

QV_DATA_NEWTYPE(HasNoActiveConns, std::optional<bool>)
QV_DATA_NEWTYPE(Whiteboard, std::pair<std::string, CustomEvent>)
QV_DATA_NEWTYPE(ControlPermissionsRemoteModify, std::optional<bool>)

#undef QV_DATA_UNIT
#undef QV_DATA_NEWTYPE
#undef QV_DATA_COUNT

}  // namespace data

struct Data
    : std::variant<data::Login, data::ChatMessage, data::SwitchPermission, data::SystemInfo, data::ClickTime,
                   data::MouseMoveTime, data::Authorize, data::Close, data::UserSid, data::OnlineStatus, data::Config,
                   data::Options, data::NatType, data::ConfirmedKey, data::RawMessage, data::Socks, data::FS,
                   data::Test, data::SyncConfig, data::ClipboardFileEnabled, data::PrivacyModeState,
                   data::TestRendezvousServer, data::Deployed, data::Keyboard, data::KeyboardResponse, data::Mouse,
                   data::Control, data::Theme, data::Language, data::Empty, data::Disconnected,
                   data::DataPortableService, data::SwitchSidesRequest, data::SwitchSidesUuid,
                   data::SwitchSidesBack, data::UrlLink, data::VoiceCallIncoming, data::StartVoiceCall,
                   data::VoiceCallResponse, data::CloseVoiceCall, data::FileTransferLog, data::CmErr,
                   data::ReadJobInitResult, data::FileBlockFromCM, data::FileReadDone, data::FileReadError,
                   data::FileDigestFromCM, data::AllFilesResult, data::CheckHwcodec, data::VideoConnCount,
                   data::WaylandScreencastRestoreToken, data::HwCodecConfig, data::RemoveTrustedDevices,
                   data::ClearTrustedDevices, data::InstallOption, data::ControllingSessionCount, data::SocksWs,
                   data::HasNoActiveConns, data::Whiteboard, data::ControlPermissionsRemoteModify> {
    using variant::variant;
    using variant::operator=;
    static constexpr std::string_view json_tagged = "Data";
};

// The variant names in declaration order; the position is the variant index.
inline constexpr std::array<std::string_view, 60> kDataVariantNames = {
    "Login", "ChatMessage", "SwitchPermission", "SystemInfo", "ClickTime", "MouseMoveTime", "Authorize", "Close",
    "UserSid", "OnlineStatus", "Config", "Options", "NatType", "ConfirmedKey", "RawMessage", "Socks", "FS", "Test",
    "SyncConfig", "ClipboardFileEnabled", "PrivacyModeState", "TestRendezvousServer", "Deployed", "Keyboard",
    "KeyboardResponse", "Mouse", "Control", "Theme", "Language", "Empty", "Disconnected", "DataPortableService",
    "SwitchSidesRequest", "SwitchSidesUuid", "SwitchSidesBack", "UrlLink", "VoiceCallIncoming", "StartVoiceCall",
    "VoiceCallResponse", "CloseVoiceCall", "FileTransferLog", "CmErr", "ReadJobInitResult", "FileBlockFromCM",
    "FileReadDone", "FileReadError", "FileDigestFromCM", "AllFilesResult", "CheckHwcodec", "VideoConnCount",
    "WaylandScreencastRestoreToken", "HwCodecConfig", "RemoveTrustedDevices", "ClearTrustedDevices", "InstallOption",
    "ControllingSessionCount", "SocksWs", "HasNoActiveConns", "Whiteboard", "ControlPermissionsRemoteModify",
};

// The variant list and the name table must agree: the index is what logs print.
static_assert(jm::Alternatives<Data>::size == kDataVariantNames.size());
static_assert([] {
    for (std::size_t i = 0; i < kDataVariantNames.size(); ++i)
        if (jm::Alternatives<Data>::names[i] != kDataVariantNames[i]) return false;
    return true;
}());

// The frame decoder: the bytes of one frame (UTF-8 JSON text of one tagged value, white
// space around it) to one complete Data value, or the failure with its place in the text.
json::Result<Data> decode_data(std::string_view frame);

// The encoder: the compact JSON text of `value` appended to `out`. Never fails.
void encode_data(const Data& value, std::string& out);
std::string encode_data(const Data& value);

// The steps of the decoder by their own names.
json::Result<std::size_t> parse_data_variant_name(std::string_view name);
// At the reader positioned at the value of "t": the name string or {name: null}.
std::optional<std::size_t> read_data_tag(json::Reader& reader);
// The content of variant `index` straight from the text.
bool decode_data_content(json::Reader& reader, std::size_t index, Data& out);
// The content of variant `index` from a held value (a "c" that came before "t").
json::Result<Data> decode_held_data_content(std::size_t index, json::Value content);
// Writes the member "t" of an open Data object.
void write_data_tag(json::Writer& w, const Data& value);

// The variant's name, for logs.
std::string_view data_variant_name(const Data& value);

}  // namespace ipc
