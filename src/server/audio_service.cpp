/*
 * Keeps the voice-call input behind a mutex and turns a change of it into a restart request. The
 * flag is raised only after the new device is stored, so a reader that acts on it finds that
 * device.
 */
#include "src/server/audio_service.hpp"

#include <mutex>

#include "libs/zelq_common/src/log.hpp"

namespace server::audio_service {

namespace {

struct VoiceCallDevice {
    std::mutex lock;
    std::optional<std::string> device;
};

VoiceCallDevice& voice_call_input() {
    static auto* cell = new VoiceCallDevice();
    return *cell;
}

}  // namespace

void request_restart() {
    ZLOG_INFO(kLogTarget, "restart the audio service, freezing now...");
    if (!AUDIO_RESTART_FLAG.load(std::memory_order_acquire)) AUDIO_RESTART_FLAG.store(true, std::memory_order_release);
}

void set_voice_call_input_device(std::optional<std::string> device, bool apply) {
    auto& cell = voice_call_input();
    {
        // One lock scope for the checks and the store: two callers must not both pass them.
        std::lock_guard guard(cell.lock);
        // With "A" stored, passing "B" and apply false keeps "A" and requests no restart.
        if (!apply && cell.device.has_value()) return;
        // Equal values, two empty optionals included, end here, so repeating a setting causes no
        // restart.
        if (cell.device == device) return;
        cell.device = std::move(device);
    }
    request_restart();
}

std::optional<std::string> voice_call_input_device() {
    auto& cell = voice_call_input();
    std::lock_guard guard(cell.lock);
    return cell.device;
}

}  // namespace server::audio_service
