// Fuzzes the hardware-codec configuration reader: whatever it accepts, both writers must give
// back as a text that reads to the same record, and the indented form must be the compact
// one with white space only.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "libs/vcodec/src/common/hwcodec.hpp"

using vcodec::common::hwcodec::HwCodecConfig;

namespace {

std::string without_layout(std::string_view text) {
    std::string out;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            out += c;
            if (c == '\\' && i + 1 < text.size()) out += text[++i];
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
            out += c;
        } else if (c != ' ' && c != '\n') {
            out += c;
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto config = HwCodecConfig::from_json(text);
    if (!config) return 0;
    for (const auto* list : {&config->ram_encode, &config->ram_decode})
        for (const auto& entry : *list)
            if (entry.mc_name) std::abort();

    const std::string compact = config->to_json();
    const std::string pretty = config->to_pretty_json();
    auto from_compact = HwCodecConfig::from_json(compact);
    auto from_pretty = HwCodecConfig::from_json(pretty);
    if (!from_compact || !from_pretty) std::abort();
    if (*from_compact != *config || *from_pretty != *config) std::abort();
    if (from_compact->to_json() != compact) std::abort();
    if (without_layout(pretty) != compact) std::abort();
    return 0;
}
