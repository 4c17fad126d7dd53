/*
 * Compares settings at two moments and acts on the difference. The constructor reads them, the
 * caller changes the configuration while the guard lives, and the destructor reads them again, so
 * a change made after its release goes unnoticed.
 */
#include "src/common/options_change_guard.hpp"

#include "libs/zelq_common/src/config.hpp"
#include "libs/zelq_common/src/tls.hpp"
#include "src/rendezvous_mediator.hpp"
#include "src/server/audio_service.hpp"

namespace common {

namespace config = zelq_common::config;

OptionsChangeGuard::OptionsChangeGuard()
    : stop_service_(config::get_option("stop-service")),
      rendezvous_servers_(config::get_rendezvous_servers()),
      audio_input_(config::get_option("audio-input")),
      voice_call_input_(config::get_option("voice-call-input")),
      allow_websocket_(config::get_option("allow-websocket")),
      disable_udp_(config::get_option("disable-udp")),
      allow_insecure_tls_fallback_(config::get_option("allow-insecure-tls-fallback")),
      api_server_(config::get_option("api-server")) {}

OptionsChangeGuard::~OptionsChangeGuard() {
    bool restart_mediator = false;
    if (config::get_option("allow-insecure-tls-fallback") != allow_insecure_tls_fallback_) {
        // The remembered TLS choices were made under the old fallback rule.
        zelq_common::tls::clear_tls_caches();
        restart_mediator = true;
    } else {
        // Compared only when the fallback rule is unchanged, since a change there already calls
        // for the restart.
        restart_mediator = config::get_option("stop-service") != stop_service_ ||
                           config::get_rendezvous_servers() != rendezvous_servers_ ||
                           config::get_option("allow-websocket") != allow_websocket_ ||
                           config::get_option("disable-udp") != disable_udp_ ||
                           config::get_option("api-server") != api_server_;
    }
    // Runs after the cache is cleared, so the restarted mediator does not pick up the old TLS
    // choices.
    if (restart_mediator) rendezvous_mediator::restart_rendezvous_mediator();

    // The audio settings are judged apart from the mediator and may need action when it does not.
    if (config::get_option("audio-input") != audio_input_) server::audio_service::request_restart();
    if (config::get_option("voice-call-input") != voice_call_input_) {
        server::audio_service::set_voice_call_input_device(config::get_option("voice-call-input"), true);
    }
}

// The guard can be neither copied nor moved, so it is built directly in the caller's variable.
// Without a named variable it would be released at the end of the same statement.
OptionsChangeGuard options_change_guard() { return OptionsChangeGuard(); }

}  // namespace common
