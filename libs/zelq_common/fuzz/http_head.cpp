// Fuzzes the HTTP response head parser. Whatever the text: every view points into it; what a
// prefix gives agrees with the whole (an error of the whole shows in a prefix only as that
// error or as a head not yet complete; a complete head reads the same from its own bytes);
// and a complete head written out again in the plain form reads back to itself.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/zelq_common/src/http_head.hpp"

namespace hh = zelq_common::http_head;

namespace {

// A parse with its views copied out, to compare readings of different texts.
struct Reading {
    std::optional<hh::ParseError> error;
    std::optional<std::uint8_t> version;
    std::optional<std::uint16_t> code;
    std::optional<std::string> reason;
    std::vector<std::pair<std::string, std::string>> headers;
    bool complete = false;
    std::size_t head_length = 0;
    bool operator==(const Reading&) const = default;
};

bool inside(std::string_view view, std::string_view text) {
    return view.empty() || (view.data() >= text.data() && view.data() + view.size() <= text.data() + text.size());
}

Reading read(std::string_view text) {
    Reading out;
    auto parsed = hh::parse_response(text);
    if (!parsed) {
        out.error = parsed.error();
        return out;
    }
    out.version = parsed->version;
    out.code = parsed->code;
    if (parsed->reason) {
        if (!inside(*parsed->reason, text)) std::abort();
        out.reason = std::string(*parsed->reason);
    }
    for (const auto& h : parsed->headers()) {
        if (!inside(h.name, text) || !inside(h.value, text)) std::abort();
        out.headers.emplace_back(h.name, h.value);
    }
    out.complete = parsed->complete;
    out.head_length = parsed->head_length;
    if (out.complete && (out.head_length == 0 || out.head_length > text.size())) std::abort();
    return out;
}

void check_prefix(std::string_view text, const Reading& whole, std::size_t length) {
    const Reading part = read(text.substr(0, length));
    if (whole.complete && length >= whole.head_length) {
        if (!(part == whole)) std::abort();
    } else if (part.error) {
        if (part.error != whole.error) std::abort();
    } else if (part.complete) {
        std::abort();  // a head complete before the whole text's head ends (or errs)
    }
}

std::string written(const Reading& r) {
    std::string out = "HTTP/1." + std::to_string(*r.version) + " ";
    std::string code = std::to_string(*r.code);
    out += std::string(3 - code.size(), '0') + code + " " + *r.reason + "\r\n";
    for (const auto& [name, value] : r.headers) out += name + ": " + value + "\r\n";
    return out + "\r\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const Reading whole = read(text);
    if (whole.error && whole.complete) std::abort();
    if (size > 0) {
        check_prefix(text, whole, size - 1);
        check_prefix(text, whole, size / 2);
        check_prefix(text, whole, data[0] % size);
    }
    if (!whole.complete) return 0;
    check_prefix(text, whole, whole.head_length);
    if (!whole.version || !whole.code || !whole.reason || whole.headers.size() > hh::Response::kHeaderSlots) std::abort();

    Reading again = read(written(whole));
    again.head_length = whole.head_length;  // the plain form may be shorter
    if (!(again == whole)) std::abort();
    return 0;
}
