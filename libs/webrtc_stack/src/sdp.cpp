/*
 * Turns SDP text into a session description and writes one back as text. The reader goes line by
 * line: each "m=" line opens a new media section, and the lines after it belong to that section,
 * while those before the first one belong to the session. The writer puts a level's plain fields
 * before its attributes, so text that mixes the two comes back in another order. "v=0" is kept as
 * an ordinary field, so a description built by hand must carry it first.
 */
#include "libs/webrtc_stack/src/sdp.hpp"

#include <fmt/format.h>

namespace webrtc_stack::sdp {

namespace {

// The first attribute with a value wins. A bare flag such as "a=end-of-candidates" has no value
// and is passed over, so it looks the same as a missing one; has_attribute tells them apart.
std::optional<std::string> first_value(const std::vector<Attribute>& attributes, std::string_view key) {
    for (const auto& a : attributes) {
        if (a.key == key && a.value) return a.value;
    }
    return std::nullopt;
}

Error malformed(std::size_t number, std::string_view line) {
    constexpr std::size_t kShown = 80;
    std::string shown(line.substr(0, kShown));
    if (line.size() > kShown) shown += "...";
    return Error::invalid_data(fmt::format("SDP line {} is malformed: {}", number, shown));
}

// Takes "application 9 UDP/DTLS/SCTP webrtc-datachannel" apart. Media, port and protocol are
// required; the list of formats may be empty.
Result<MediaDescription> parse_media(std::size_t number, std::string_view line, std::string_view value) {
    auto parts = split_fields(value);
    if (parts.size() < 3) return fail(malformed(number, line));
    MediaDescription media;
    media.media = std::string(parts[0]);
    std::string_view port = parts[1];
    // "9/2" is port 9 with a count of 2. The count is read before the port is cut at the slash,
    // since the slash position refers to the uncut text.
    if (auto slash = port.find('/'); slash != std::string_view::npos) {
        auto count = parse_number<std::uint16_t>(port.substr(slash + 1));
        if (!count) return fail(malformed(number, line));
        media.port_count = count;
        port = port.substr(0, slash);
    }
    auto port_value = parse_number<std::uint16_t>(port);
    if (!port_value) return fail(malformed(number, line));
    media.port = *port_value;
    media.protocol = std::string(parts[2]);
    for (std::size_t i = 3; i < parts.size(); ++i) media.formats.emplace_back(parts[i]);
    return media;
}

// Splits at the first colon only: "fingerprint:sha-256 AB:CD" keeps "sha-256 AB:CD" as its value.
// "mid:" gets an empty value and "mid" none, and write_attributes keeps that difference.
Attribute parse_attribute(std::string_view value) {
    auto colon = value.find(':');
    if (colon == std::string_view::npos) return {std::string(value), std::nullopt};
    return {std::string(value.substr(0, colon)), std::string(value.substr(colon + 1))};
}

void write_attributes(std::string& out, const std::vector<Attribute>& attributes) {
    for (const auto& a : attributes) {
        out += "a=";
        out += a.key;
        if (a.value) {
            out += ':';
            out += *a.value;
        }
        out += "\r\n";
    }
}

void write_fields(std::string& out, const std::vector<Field>& fields) {
    for (const auto& f : fields) {
        out += f.type;
        out += '=';
        out += f.value;
        out += "\r\n";
    }
}

}  // namespace

// The parts are views into `value` and are valid only as long as its text.
std::vector<std::string_view> split_fields(std::string_view value) {
    std::vector<std::string_view> parts;
    std::size_t pos = 0;
    while (pos < value.size()) {
        while (pos < value.size() && value[pos] == ' ') ++pos;
        if (pos == value.size()) break;
        std::size_t end = value.find(' ', pos);
        if (end == std::string_view::npos) end = value.size();
        parts.push_back(value.substr(pos, end - pos));
        pos = end;
    }
    return parts;
}

std::optional<std::string> MediaDescription::attribute(std::string_view key) const {
    return first_value(attributes, key);
}

bool MediaDescription::has_attribute(std::string_view key) const {
    for (const auto& a : attributes) {
        if (a.key == key) return true;
    }
    return false;
}

std::optional<std::string> SessionDescription::attribute(std::string_view key) const {
    return first_value(attributes, key);
}

Result<SessionDescription> parse(std::string_view text) {
    SessionDescription session;
    std::size_t number = 0;
    std::size_t pos = 0;
    bool first = true;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        // After a last line without a newline this is one past the size, which ends the loop.
        pos = end + 1;
        ++number;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // Blank lines are skipped but counted, so the number in an error matches the text.
        if (line.empty()) continue;
        if (line.size() < 2 || line[1] != '=' || line[0] < 'a' || line[0] > 'z') return fail(malformed(number, line));
        const char type = line[0];
        const std::string_view value = line.substr(2);
        if (first) {
            if (type != 'v' || value != "0") return fail(Error::invalid_data("SDP must begin with v=0"));
            first = false;
        }
        // Looked up anew for each line, because adding a section may move the earlier ones in
        // memory.
        auto* media = session.media_descriptions.empty() ? nullptr : &session.media_descriptions.back();
        if (type == 'm') {
            auto parsed = parse_media(number, line, value);
            if (!parsed) return fail(parsed.error());
            session.media_descriptions.push_back(std::move(*parsed));
        } else if (type == 'a') {
            (media ? media->attributes : session.attributes).push_back(parse_attribute(value));
        } else {
            (media ? media->fields : session.fields).push_back({type, std::string(value)});
        }
    }
    // Reached when the text is empty or holds only blank lines.
    if (first) return fail(Error::invalid_data("SDP must begin with v=0"));
    return session;
}

std::string marshal(const SessionDescription& description) {
    std::string out;
    write_fields(out, description.fields);
    write_attributes(out, description.attributes);
    for (const auto& m : description.media_descriptions) {
        out += fmt::format("m={} {}", m.media, m.port);
        if (m.port_count) out += fmt::format("/{}", *m.port_count);
        out += ' ';
        out += m.protocol;
        for (const auto& f : m.formats) {
            out += ' ';
            out += f;
        }
        out += "\r\n";
        write_fields(out, m.fields);
        write_attributes(out, m.attributes);
    }
    return out;
}

}  // namespace webrtc_stack::sdp
