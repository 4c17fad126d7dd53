/*
 * Ties each file-system request to its wire names at compile time: each struct in `fs` holds plain
 * data and a constexpr `json` descriptor built from pointers to its own members, and `FS` is a
 * variant over those structs. Decoding works in two steps: a tag is turned into a position, then
 * that position selects how the content is read. Content that follows its tag goes from the reader
 * through decode_fs, while content that came first is held as a json::Value and goes through
 * decode_buffered_fs. Positions are the common language of these functions.
 */
#pragma once

// The file-system requests of the IPC message model (`FS`, the content of `Data` "FS") and
// their JSON form: a tagged value whose 17 record variants are objects only, every field
// required, and whose "SendConfirm" carries a byte vector.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "src/ipc/data_types.hpp"

namespace ipc {

namespace fs {

// One file of a write job: its name and a number carried unchanged.
using FileEntry = std::pair<std::string, std::uint64_t>;

// Has the same two members as ReadDir, so only the tag tells the two requests apart on the wire.
// Keeping them as separate types also keeps them separate alternatives of the variant.
struct ReadEmptyDirs {
    std::string dir;
    // The initializer only gives a freshly built value a definite state; it does not make the
    // member optional in JSON, where its absence is still an error.
    bool include_hidden = false;
    // The wire names are string literals beside the member pointers. Renaming a C++ member leaves
    // the format alone, while editing a string changes what peers must send. Being static, the
    // descriptor takes no room in the object.
    static constexpr auto json = jm::struct_variant("ReadEmptyDirs", jm::field("dir", &ReadEmptyDirs::dir),
                                                    jm::field("include_hidden", &ReadEmptyDirs::include_hidden));
    // Compares the data members in declaration order; the static descriptor takes no part.
    bool operator==(const ReadEmptyDirs&) const = default;
};

struct ReadDir {
    std::string dir;
    bool include_hidden = false;
    static constexpr auto json = jm::struct_variant("ReadDir", jm::field("dir", &ReadDir::dir),
                                                    jm::field("include_hidden", &ReadDir::include_hidden));
    bool operator==(const ReadDir&) const = default;
};

struct RemoveDir {
    std::string path;
    // Signed 32 bits here and in every other request that has an `id`, so the same number can be
    // moved between requests without a conversion.
    std::int32_t id = 0;
    bool recursive = false;
    static constexpr auto json = jm::struct_variant("RemoveDir", jm::field("path", &RemoveDir::path),
                                                    jm::field("id", &RemoveDir::id),
                                                    jm::field("recursive", &RemoveDir::recursive));
    bool operator==(const RemoveDir&) const = default;
};

struct RemoveFile {
    std::string path;
    std::int32_t id = 0;
    std::int32_t file_num = 0;
    // `id` and `file_num` have the same type, so a name paired with the wrong member pointer still
    // compiles. Such a swap would also survive a local round trip, because writing and reading
    // share this descriptor.
    static constexpr auto json = jm::struct_variant("RemoveFile", jm::field("path", &RemoveFile::path),
                                                    jm::field("id", &RemoveFile::id),
                                                    jm::field("file_num", &RemoveFile::file_num));
    bool operator==(const RemoveFile&) const = default;
};

struct CreateDir {
    std::string path;
    std::int32_t id = 0;
    static constexpr auto json =
        jm::struct_variant("CreateDir", jm::field("path", &CreateDir::path), jm::field("id", &CreateDir::id));
    bool operator==(const CreateDir&) const = default;
};

struct NewWrite {
    std::string path;
    std::int32_t id = 0;
    std::int32_t file_num = 0;
    // An empty list is a valid state of this type. The entries and `total_size` are independent
    // members: whoever fills the request sets both, since nothing here derives one from the other.
    std::vector<FileEntry> files;
    bool overwrite_detection = false;
    // 64 bits wide because a 32-bit count would end at 4,294,967,295, just below 4 GiB.
    std::uint64_t total_size = 0;
    std::int32_t conn_id = 0;
    static constexpr auto json = jm::struct_variant(
        "NewWrite", jm::field("path", &NewWrite::path), jm::field("id", &NewWrite::id),
        jm::field("file_num", &NewWrite::file_num), jm::field("files", &NewWrite::files),
        jm::field("overwrite_detection", &NewWrite::overwrite_detection),
        jm::field("total_size", &NewWrite::total_size), jm::field("conn_id", &NewWrite::conn_id));
    bool operator==(const NewWrite&) const = default;
};

struct CancelWrite {
    std::int32_t id = 0;
    static constexpr auto json = jm::struct_variant("CancelWrite", jm::field("id", &CancelWrite::id));
    bool operator==(const CancelWrite&) const = default;
};

struct WriteBlock {
    std::int32_t id = 0;
    std::int32_t file_num = 0;
    // Declared as Bytes, whereas SendConfirm uses ByteVector. The JSON layer works from the
    // member's type, so exchanging the two may alter the wire form even where the C++ code still
    // compiles.
    Bytes data;
    // Describes the state of `data` and must be set together with it; the struct itself neither
    // packs nor unpacks the bytes.
    bool compressed = false;
    static constexpr auto json = jm::struct_variant("WriteBlock", jm::field("id", &WriteBlock::id),
                                                    jm::field("file_num", &WriteBlock::file_num),
                                                    jm::field("data", &WriteBlock::data),
                                                    jm::field("compressed", &WriteBlock::compressed));
    bool operator==(const WriteBlock&) const = default;
};

struct WriteDone {
    std::int32_t id = 0;
    std::int32_t file_num = 0;
    static constexpr auto json =
        jm::struct_variant("WriteDone", jm::field("id", &WriteDone::id), jm::field("file_num", &WriteDone::file_num));
    bool operator==(const WriteDone&) const = default;
};

struct WriteError {
    std::int32_t id = 0;
    std::int32_t file_num = 0;
    std::string err;
    static constexpr auto json = jm::struct_variant("WriteError", jm::field("id", &WriteError::id),
                                                    jm::field("file_num", &WriteError::file_num),
                                                    jm::field("err", &WriteError::err));
    bool operator==(const WriteError&) const = default;
};

struct WriteOffset {
    std::int32_t id = 0;
    std::int32_t file_num = 0;
    // Unsigned, unlike the ids beside it, so there is no negative value to use as a "no offset"
    // marker.
    std::uint32_t offset_blk = 0;
    static constexpr auto json = jm::struct_variant("WriteOffset", jm::field("id", &WriteOffset::id),
                                                    jm::field("file_num", &WriteOffset::file_num),
                                                    jm::field("offset_blk", &WriteOffset::offset_blk));
    bool operator==(const WriteOffset&) const = default;
};

struct CheckDigest {
    std::int32_t id = 0;
    std::int32_t file_num = 0;
    std::uint64_t file_size = 0;
    std::uint64_t last_modified = 0;
    // Independent of `is_resume`: all four combinations can be represented, and the type rules
    // none of them out.
    bool is_upload = false;
    bool is_resume = false;
    static constexpr auto json = jm::struct_variant(
        "CheckDigest", jm::field("id", &CheckDigest::id), jm::field("file_num", &CheckDigest::file_num),
        jm::field("file_size", &CheckDigest::file_size), jm::field("last_modified", &CheckDigest::last_modified),
        jm::field("is_upload", &CheckDigest::is_upload), jm::field("is_resume", &CheckDigest::is_resume));
    bool operator==(const CheckDigest&) const = default;
};

struct SendConfirm {
    ByteVector bytes;
    // No member name is given here, so the byte vector itself is the content and the word "bytes"
    // does not appear in the JSON. Renaming the member is therefore invisible to peers.
    static constexpr auto json = jm::newtype_variant("SendConfirm", &SendConfirm::bytes);
    bool operator==(const SendConfirm&) const = default;
};

struct Rename {
    std::int32_t id = 0;
    std::string path;
    std::string new_name;
    static constexpr auto json = jm::struct_variant("Rename", jm::field("id", &Rename::id),
                                                    jm::field("path", &Rename::path),
                                                    jm::field("new_name", &Rename::new_name));
    bool operator==(const Rename&) const = default;
};

struct ReadFile {
    std::string path;
    std::int32_t id = 0;
    std::int32_t file_num = 0;
    bool include_hidden = false;
    std::int32_t conn_id = 0;
    bool overwrite_detection = false;
    static constexpr auto json = jm::struct_variant(
        "ReadFile", jm::field("path", &ReadFile::path), jm::field("id", &ReadFile::id),
        jm::field("file_num", &ReadFile::file_num), jm::field("include_hidden", &ReadFile::include_hidden),
        jm::field("conn_id", &ReadFile::conn_id), jm::field("overwrite_detection", &ReadFile::overwrite_detection));
    bool operator==(const ReadFile&) const = default;
};

struct CancelRead {
    std::int32_t id = 0;
    std::int32_t conn_id = 0;
    static constexpr auto json =
        jm::struct_variant("CancelRead", jm::field("id", &CancelRead::id), jm::field("conn_id", &CancelRead::conn_id));
    bool operator==(const CancelRead&) const = default;
};

// `skip` and `offset_blk` are separate required members, not alternatives. A message with `skip`
// set to true still carries an offset, and a reader has to look at `skip` to know which one
// counts.
struct SendConfirmForRead {
    std::int32_t id = 0;
    std::int32_t file_num = 0;
    bool skip = false;
    std::uint32_t offset_blk = 0;
    std::int32_t conn_id = 0;
    static constexpr auto json = jm::struct_variant(
        "SendConfirmForRead", jm::field("id", &SendConfirmForRead::id),
        jm::field("file_num", &SendConfirmForRead::file_num), jm::field("skip", &SendConfirmForRead::skip),
        jm::field("offset_blk", &SendConfirmForRead::offset_blk), jm::field("conn_id", &SendConfirmForRead::conn_id));
    bool operator==(const SendConfirmForRead&) const = default;
};

// Differs from ReadFile in having no `file_num` and no `overwrite_detection`; the members they
// share have the same names and types.
struct ReadAllFiles {
    std::string path;
    std::int32_t id = 0;
    bool include_hidden = false;
    std::int32_t conn_id = 0;
    static constexpr auto json = jm::struct_variant(
        "ReadAllFiles", jm::field("path", &ReadAllFiles::path), jm::field("id", &ReadAllFiles::id),
        jm::field("include_hidden", &ReadAllFiles::include_hidden), jm::field("conn_id", &ReadAllFiles::conn_id));
    bool operator==(const ReadAllFiles&) const = default;
};

}  // namespace fs

// The order of the alternatives matters: a default-constructed FS holds the first one, a
// ReadEmptyDirs with an empty `dir`, and index() counts from there, so SendConfirm is 12 and
// ReadAllFiles is 17. A new request has to be added here and in the code that works with
// positions. Deriving from the variant, instead of aliasing it, makes FS a type of its own that
// can carry `json_tagged`.
struct FS : std::variant<fs::ReadEmptyDirs, fs::ReadDir, fs::RemoveDir, fs::RemoveFile, fs::CreateDir, fs::NewWrite,
                         fs::CancelWrite, fs::WriteBlock, fs::WriteDone, fs::WriteError, fs::WriteOffset,
                         fs::CheckDigest, fs::SendConfirm, fs::Rename, fs::ReadFile, fs::CancelRead,
                         fs::SendConfirmForRead, fs::ReadAllFiles> {
    using variant::variant;
    using variant::operator=;
    static constexpr std::string_view json_tagged = "FS";
};

// The variant's position 0..17, or the unrecognised-variant failure listing the 18 names.
json::Result<std::size_t> parse_fs_variant_name(std::string_view name);

// The tag of the array form at the reader's position: a name string only.
std::optional<std::size_t> read_fs_tag(json::Reader& reader);
// The value of the member "t" at the reader's position: a name string, or a one-member
// object whose value is null.
std::optional<std::size_t> read_fs_tag_value(json::Reader& reader);
// The content of the variant at `index`, straight from the text.
bool decode_fs(json::Reader& reader, std::size_t index, FS& out);
// A whole `FS` value (object form with "t" and "c" in either order, or the array form).
bool decode_fs_content(json::Reader& reader, FS& out);
// The content of the variant at `index` from a held value (a "c" that came before its "t").
json::Result<FS> decode_buffered_fs(std::size_t index, json::Value content);

// A member name of one record variant: its field's position, or jm::npos for a member that
// is skipped.
template <class Variant>
constexpr std::size_t match_fs_field_name(std::string_view name) {
    // The lookup uses the same field list as the descriptor, so the two cannot drift apart. For
    // RemoveDir the known names are "path", "id" and "recursive"; a member called "mode" would
    // give jm::npos. SendConfirm has no named fields and is not meant for this template.
    return jm::match_field(Variant::json.fields, name);
}

void write_fs(json::Writer& w, const FS& value);

}  // namespace ipc
