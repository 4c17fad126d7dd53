#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <string_view>

namespace server::audio_service {

inline constexpr std::string_view kLogTarget = "libquorvane::server::audio_service";

// Raised when the audio input changed; the audio service of the user-side processes consumes
// it, nothing in the service does.
inline std::atomic<bool> AUDIO_RESTART_FLAG{false};

// Logs the restart and raises AUDIO_RESTART_FLAG when it is not raised yet.
void request_restart();

// Stores `device` as the voice-call input (apply false: only while none is stored) and
// requests a restart when the stored device changed.
void set_voice_call_input_device(std::optional<std::string> device, bool apply);

// A copy of the stored voice-call input device.
std::optional<std::string> voice_call_input_device();

}  // namespace server::audio_service
