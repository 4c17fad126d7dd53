#pragma once

#include <array>
#include <chrono>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "libs/platform/clock.hpp"
#include "libs/zelq_common/src/config/record_fields.hpp"
#include "libs/zelq_common/src/error.hpp"
#include "libs/zelq_common/src/json/mapping.hpp"

// The hardware-codec configuration the product's other processes work out and send: its
// record and JSON forms, the copy kept in memory and in the "_hwcodec" file, and the probe
// child that has the configuration checked.
namespace vcodec::common::hwcodec {

using zelq_common::Result;
namespace jm = zelq_common::json::mapping;

inline constexpr std::string_view kLogTarget = "vcodec::common::hwcodec";

enum class VideoFormat : std::int32_t { H264, H265, VP8, VP9, AV1 };

enum class HwDeviceType : std::uint8_t {
    NONE, VDPAU, CUDA, VAAPI, DXVA2, QSV, VIDEOTOOLBOX, D3D11VA, DRM, OPENCL, MEDIACODEC, VULKAN,
};

struct CodecInfo {
    std::string name;
    std::optional<std::string> mc_name;  // never in the JSON forms
    VideoFormat format = VideoFormat::H264;
    std::int32_t priority = 0;
    HwDeviceType hwdevice = HwDeviceType::NONE;

    bool operator==(const CodecInfo&) const = default;

    static constexpr auto json =
        jm::record("CodecInfo", jm::field("name", &CodecInfo::name), jm::field("format", &CodecInfo::format),
                   jm::field("priority", &CodecInfo::priority), jm::field("hwdevice", &CodecInfo::hwdevice));
};

struct HwCodecConfig {
    std::uint64_t signature = 0;
    std::vector<CodecInfo> ram_encode;
    std::vector<CodecInfo> ram_decode;

    bool operator==(const HwCodecConfig&) const = default;

    // One whole JSON text: an object with the members in any order (others ignored), or an
    // array of up to three elements by position; missing members take their defaults.
    static Result<HwCodecConfig> from_json(std::string_view text);
    // Compact, for IPC replies.
    std::string to_json() const;
    // Indented by two spaces per level, for the stored file.
    std::string to_pretty_json() const;
    // The log form: every field by name, enumerations by name, mc_name included.
    std::string debug() const;

    static constexpr auto json =
        jm::record("HwCodecConfig", jm::field<jm::missing_default>("signature", &HwCodecConfig::signature),
                   jm::field<jm::missing_default>("ram_encode", &HwCodecConfig::ram_encode),
                   jm::field<jm::missing_default>("ram_decode", &HwCodecConfig::ram_decode));
};

// The record of the "_hwcodec" file: the indented JSON of the configuration.
struct HwCodecConfigFile {
    std::string config;
    static std::span<const zelq_common::config::record_fields::Field<HwCodecConfigFile>> fields();
};

inline constexpr std::string_view kConfigFileSuffix = "_hwcodec";
// A configuration text longer than this is not taken: real ones are a few kilobytes.
inline constexpr std::size_t kMaxConfigTextBytes = 64 * 1024;
inline constexpr std::string_view kCheckArgument = "--check-hwcodec-config";

// The configuration in memory and the probe's one-time guard. The process has one; tests
// make their own.
struct HwCodecState {
    std::mutex current_lock;
    std::optional<HwCodecConfig> current;
    std::mutex received_lock;
    bool received = false;
    std::atomic<bool> probe_started{false};
};

HwCodecState& process_state();

// Takes a configuration received over IPC: stores its canonical indented JSON in the
// "_hwcodec" file and makes it current. A text that is no configuration stands for the
// default one; only a text that is too long is logged and dropped, and nothing changes then.
void save_hwcodec_config(std::string_view text, HwCodecState& state = process_state());

// A copy of the current configuration once one was received; none before.
std::optional<HwCodecConfig> current_hwcodec_config(HwCodecState& state = process_state());

// How long the probe child may run, in one-second looks, and the pause before the last look.
inline constexpr int kProbeLooks = 30;
inline constexpr std::chrono::seconds kProbeLookInterval{1};
inline constexpr std::chrono::milliseconds kProbeFinalPause{30};

// Starts the probe on a thread of its own, at most once per process, unless "enable-hwcodec"
// is "N" or a configuration was received already. Returns at once.
void start_hwcodec_probe(HwCodecState& state = process_state(), platform::Sleeper& sleeper = platform::real_sleeper());

// The probe: runs this executable with "--check-hwcodec-config", and kills it when it is still
// running after its time.
void run_hwcodec_config_check(platform::Sleeper& sleeper = platform::real_sleeper());

}  // namespace vcodec::common::hwcodec

namespace zelq_common::json::mapping {

template <>
struct EnumNames<vcodec::common::hwcodec::VideoFormat> {
    static constexpr std::array<std::string_view, 5> names = {"H264", "H265", "VP8", "VP9", "AV1"};
};

template <>
struct EnumNames<vcodec::common::hwcodec::HwDeviceType> {
    static constexpr std::array<std::string_view, 12> names = {
        "AV_HWDEVICE_TYPE_NONE",   "AV_HWDEVICE_TYPE_VDPAU",        "AV_HWDEVICE_TYPE_CUDA",
        "AV_HWDEVICE_TYPE_VAAPI",  "AV_HWDEVICE_TYPE_DXVA2",        "AV_HWDEVICE_TYPE_QSV",
        "AV_HWDEVICE_TYPE_VIDEOTOOLBOX", "AV_HWDEVICE_TYPE_D3D11VA", "AV_HWDEVICE_TYPE_DRM",
        "AV_HWDEVICE_TYPE_OPENCL", "AV_HWDEVICE_TYPE_MEDIACODEC",   "AV_HWDEVICE_TYPE_VULKAN",
    };
};

}  // namespace zelq_common::json::mapping
