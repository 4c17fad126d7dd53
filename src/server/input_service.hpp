#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <variant>

#include "libs/keysim/src/key.hpp"
#include "libs/keysim/src/macos/macos_impl.hpp"
#include "libs/platform/clock.hpp"
#include "libs/platform/keyboard.hpp"
#include "src/server/connection.hpp"

// The keys injected input holds down, and their release when held too long or at exit.
namespace server::input_service {

inline constexpr std::string_view kLogTarget = "libquorvane::server::input_service";

// A key held this long is released.
inline constexpr std::chrono::milliseconds kHoldLimit{360000};
// How long the exit path waits for the queued releases to be posted.
inline constexpr std::chrono::seconds kExitReleaseWait{2};

// A key identifier of the input-simulation layer, compared as a whole.
struct LibraryKey {
    std::array<std::uint8_t, 4> id{};
    auto operator<=>(const LibraryKey&) const = default;
};

// Codes 0 to 9998 are numeric key codes (KEY_CODE_TABLE); from 9999 up, code - 9999 is a
// character.
struct Code {
    std::uint64_t code = 0;
    auto operator<=>(const Code&) const = default;
};

using HeldKey = std::variant<LibraryKey, Code>;

inline constexpr std::uint64_t kFirstCharacterCode = 9999;

// HELD_KEYS: each held key with the monotonic time of its latest key-down.
connection::Locked<std::map<HeldKey, platform::MonotonicTime>>& held_keys();

// KEY_CODE_TABLE: numeric key code to key.
const std::map<std::uint64_t, keysim::Key>& key_code_table();

// The shared input simulator; every use holds its lock.
connection::Locked<keysim::macos::macos_impl::KeySim>& input_simulator();

// A key-down records or refreshes the key with the current time, a key-up forgets it.
void record_key_state(const HeldKey& key, bool down, const platform::Clock& clock = platform::real_clock());

// Releases every held key whose hold reached the limit, or every held key when forced: each
// leaves the map at once and its release is queued on the main queue. Gives how many were.
std::size_t fix_key_down_timeout(bool force, const platform::Clock& clock = platform::real_clock());

// The forced release, once per process; waits, within a bound, until the releases are posted.
void fix_key_down_timeout_at_exit();

// Posts the release of one key; runs on the main queue.
void release_key(const HeldKey& key);

// The simulation layer's key-release event and its posting. The layer posts only once its
// post location and event source are set, which nothing in the service does.
struct LibraryKeyRelease {
    LibraryKey key;
};
struct SimulationLayer {
    std::mutex input_lock;
    bool post_location_set = false;
    std::unique_ptr<platform::EventSource> event_source;
};
SimulationLayer& simulation_layer();
void simulate_library_event(const LibraryKeyRelease& event);

namespace detail {
// fix_key_down_timeout_at_exit with the exit flag it sets.
void fix_key_down_timeout_at_exit(std::atomic<bool>& exit_flag);
}  // namespace detail

}  // namespace server::input_service
