/*
 * Converts the update check's request and reply to and from JSON, and cuts the version out of a
 * release URL. Each Codec specialization holds one record description that its read and write both
 * use, so the keys agree in both directions. The specializations stand before the functions that
 * call decode and encode, because a template must be specialized before its first use.
 */
#include "src/common/version_check.hpp"

#include "libs/zelq_common/src/json/mapping.hpp"

namespace zelq_common::json::mapping {

template <>
struct Codec<common::VersionCheckRequest> {
    static constexpr auto desc = record(
        "VersionCheckRequest", field("os", &common::VersionCheckRequest::os),
        field("os_version", &common::VersionCheckRequest::os_version), field("arch", &common::VersionCheckRequest::arch),
        field("device_id", &common::VersionCheckRequest::device_id), field("typ", &common::VersionCheckRequest::typ));
    template <class Src>
    static void read(Src& src, common::VersionCheckRequest& out) {
        read_record(src, out, desc);
    }
    static void write(Writer& w, const common::VersionCheckRequest& value) { write_record(w, value, desc); }
};

template <>
struct Codec<common::VersionCheckResponse> {
    static constexpr auto desc = record("VersionCheckResponse", field("url", &common::VersionCheckResponse::url));
    template <class Src>
    static void read(Src& src, common::VersionCheckResponse& out) {
        read_record(src, out, desc);
    }
    static void write(Writer& w, const common::VersionCheckResponse& value) { write_record(w, value, desc); }
};

}  // namespace zelq_common::json::mapping

namespace common {

// The decoder's own error type is converted to the common one; on success the value is moved out
// of `parsed` instead of copied.
Result<VersionCheckResponse> parse_version_check_response(std::string_view body) {
    auto parsed = zelq_common::json::mapping::decode<VersionCheckResponse>(body);
    if (!parsed) return zelq_common::fail(parsed.error().to_error());
    return std::move(*parsed);
}

std::string encode_version_check_request(const VersionCheckRequest& request) {
    return zelq_common::json::mapping::encode(request);
}

std::string release_version(std::string_view url) {
    const auto slash = url.rfind('/');
    return std::string(slash == std::string_view::npos ? url : url.substr(slash + 1));
}

}  // namespace common
