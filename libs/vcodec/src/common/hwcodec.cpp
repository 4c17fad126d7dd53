/*
 * Keeps the hardware-codec configuration in memory and on disk, and runs the child process that
 * checks it. A received text is parsed, written to the file in its indented form, made current and
 * only then marked as received. That mark is what lets readers see a configuration and what stops
 * a probe from starting. The probe runs on a detached thread, polls its child, kills it after the
 * allowed looks and logs how it ended.
 */
#include "libs/vcodec/src/common/hwcodec.hpp"

#include <csignal>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "libs/platform/process.hpp"
#include "libs/platform/tool.hpp"

#include "libs/zelq_common/src/config.hpp"
#include "libs/zelq_common/src/json.hpp"
#include "libs/zelq_common/src/log.hpp"

namespace vcodec::common::hwcodec {

namespace {

namespace record_fields = zelq_common::config::record_fields;

// Maps the single key "config" of the stored file to the member that holds the JSON text.
const record_fields::Field<HwCodecConfigFile> kFileFields[] = {
    record_fields::field<&HwCodecConfigFile::config>("config"),
};

zelq_common::Error to_error(const platform::ToolError& error) {
    return error.err != 0 ? zelq_common::Error::from_errno(error.err, error.text) : zelq_common::Error::other(error.text);
}

std::string debug_text(std::string_view text) {
    std::string out;
    zelq_common::json::Writer(out).string(text);
    return out;
}

// Enumerators index the name tables directly, so both must keep the same order: AV1 is 4 and
// names[4] is "AV1".
std::string debug_form(const CodecInfo& info) {
    return fmt::format("CodecInfo {{ name: {}, mc_name: {}, format: {}, priority: {}, hwdevice: {} }}",
                       debug_text(info.name), info.mc_name ? "Some(" + debug_text(*info.mc_name) + ")" : "None",
                       jm::EnumNames<VideoFormat>::names[static_cast<std::size_t>(info.format)], info.priority,
                       jm::EnumNames<HwDeviceType>::names[static_cast<std::size_t>(info.hwdevice)]);
}

std::string debug_form(const std::vector<CodecInfo>& list) {
    std::string out = "[";
    for (std::size_t i = 0; i < list.size(); ++i) out += (i > 0 ? ", " : "") + debug_form(list[i]);
    return out + "]";
}

}  // namespace

Result<HwCodecConfig> HwCodecConfig::from_json(std::string_view text) {
    auto decoded = jm::decode<HwCodecConfig>(text);
    if (!decoded) return zelq_common::fail(decoded.error().to_error());
    return std::move(*decoded);
}

std::string HwCodecConfig::to_json() const { return jm::encode(*this); }

std::string HwCodecConfig::to_pretty_json() const { return zelq_common::json::indent(to_json()); }

std::string HwCodecConfig::debug() const {
    return fmt::format("HwCodecConfig {{ signature: {}, ram_encode: {}, ram_decode: {} }}", signature,
                       debug_form(ram_encode), debug_form(ram_decode));
}

std::span<const record_fields::Field<HwCodecConfigFile>> HwCodecConfigFile::fields() { return kFileFields; }

HwCodecState& process_state() {
    // Allocated once and never deleted, so it stays valid for threads that still run while the
    // process exits.
    static auto* state = new HwCodecState();
    return *state;
}

void save_hwcodec_config(std::string_view text, HwCodecState& state) {
    if (text.size() > kMaxConfigTextBytes) {
        ZLOG_WARN(kLogTarget, "Dropping hwcodec config of {} bytes, over the limit of {}", text.size(),
                  kMaxConfigTextBytes);
        return;
    }
    // A text that is no configuration (the empty one included) counts as the default one: it
    // resets what is stored and, like any save, keeps the probe from starting.
    auto config = HwCodecConfig::from_json(text).value_or(HwCodecConfig{});
    ZLOG_INFO(kLogTarget, "set hwcodec config");
    ZLOG_DEBUG(kLogTarget, "{}", config.debug());
    zelq_common::config::store_record(HwCodecConfigFile{config.to_pretty_json()}, kConfigFileSuffix);
    {
        // The block releases this lock before the other is taken. The two are never held together,
        // so their order cannot deadlock.
        std::lock_guard guard(state.current_lock);
        state.current = std::move(config);
    }
    // Set last: whoever sees `received` as true also finds `current` filled in.
    std::lock_guard guard(state.received_lock);
    state.received = true;
}

std::optional<HwCodecConfig> current_hwcodec_config(HwCodecState& state) {
    {
        std::lock_guard guard(state.received_lock);
        if (!state.received) return std::nullopt;
    }
    std::lock_guard guard(state.current_lock);
    // The copy is made while the lock is still held, so a save on another thread cannot change it
    // halfway.
    return state.current;
}

void start_hwcodec_probe(HwCodecState& state, platform::Sleeper& sleeper) {
    if (zelq_common::config::get_option("enable-hwcodec") == "N") return;
    {
        std::lock_guard guard(state.received_lock);
        if (state.received) return;
    }
    // exchange returns the old value, so of several callers at once just one goes on. It comes
    // after the other checks so that a refused call does not use up the one start.
    if (state.probe_started.exchange(true)) return;
    try {
        // The thread keeps a reference to the sleeper, which must outlive the probe. It does not
        // use `state`, which may go away earlier.
        std::thread([&sleeper] { run_hwcodec_config_check(sleeper); }).detach();
    } catch (const std::system_error& e) {
        ZLOG_ERROR(kLogTarget, "Failed to start the hwcodec probe thread: {}", e.what());
    }
}

void run_hwcodec_config_check(platform::Sleeper& sleeper) {
    const auto executable = platform::current_executable_path();
    if (!executable || !executable->has_filename()) return;
    // The handle owns the child: leaving this function before the child is reaped kills and reaps
    // it.
    auto child = platform::Child::spawn(executable->string(), {std::string(kCheckArgument)});
    if (!child) return;

    std::optional<platform::ExitStatus> status;
    // Sleeps before each look, so a child that ends after 2.4 seconds is seen at the third look. A
    // failed try_wait counts as still running, and the loop goes on.
    for (int look = 0; look < kProbeLooks && !status; ++look) {
        sleeper.sleep_for(kProbeLookInterval);
        if (auto ended = child->try_wait(); ended && *ended) status = **ended;
    }
    if (!status) {
        // A failed kill is only logged, since the last look and the wait below still follow.
        if (auto killed = child->kill(SIGKILL); !killed)
            ZLOG_DEBUG(kLogTarget, "{}", zelq_common::tolerated_error_text(to_error(killed.error()), kLogTarget));
    }
    // Gives a killed child a moment to end before the last look. The pause is also taken when the
    // child ended by itself.
    sleeper.sleep_for(kProbeFinalPause);

    if (!status) {
        auto ended = child->try_wait();
        if (!ended) {
            ZLOG_ERROR(kLogTarget, "Check hwcodec config, error attempting to wait: {}", ended.error().text);
            return;
        }
        // May still be empty when the child has not ended yet, which leads on to the blocking
        // wait.
        status = *ended;
    }
    if (status) {
        ZLOG_INFO(kLogTarget, "Check hwcodec config, exit with: {}", status->display());
        return;
    }
    ZLOG_INFO(kLogTarget, "Check hwcodec config, status not ready yet, let's really wait");
    auto waited = child->wait();
    ZLOG_INFO(kLogTarget, "Check hwcodec config, wait result: {}",
              waited ? "Ok(" + waited->debug() + ")" : "Err(" + waited.error().text + ")");
}

}  // namespace vcodec::common::hwcodec
