/*
 * Tracks which keys are held down and releases those held too long. Key-downs and key-ups update a
 * map of times; the timeout pass copies that map, takes due keys out of it and queues a release
 * for each on the main queue. There a release goes one of two ways: a library key through the
 * simulation layer, a code through the shared simulator as a character or a table key. The exit
 * path forces the same pass once and waits a bounded time for the queue.
 */
#include "src/server/input_service.hpp"

#include <utility>
#include <vector>

#include "libs/platform/main_queue.hpp"
#include "libs/zelq_common/src/log.hpp"

namespace server::input_service {

namespace {

namespace macos_impl = keysim::macos::macos_impl;
using keysim::Key;
using keysim::KeyName;

// Codes 1 to 75 in order; 45 is a second code for Alt.
constexpr KeyName kNumericKeys[] = {
    KeyName::Alt,       KeyName::Backspace,  KeyName::CapsLock,   KeyName::Control,     KeyName::Delete,
    KeyName::DownArrow, KeyName::End,        KeyName::Escape,     KeyName::F1,          KeyName::F10,
    KeyName::F11,       KeyName::F12,        KeyName::F2,         KeyName::F3,          KeyName::F4,
    KeyName::F5,        KeyName::F6,         KeyName::F7,         KeyName::F8,          KeyName::F9,
    KeyName::Home,      KeyName::LeftArrow,  KeyName::Meta,       KeyName::Option,      KeyName::PageDown,
    KeyName::PageUp,    KeyName::Return,     KeyName::RightArrow, KeyName::Shift,       KeyName::Space,
    KeyName::Tab,       KeyName::UpArrow,    KeyName::Numpad0,    KeyName::Numpad1,     KeyName::Numpad2,
    KeyName::Numpad3,   KeyName::Numpad4,    KeyName::Numpad5,    KeyName::Numpad6,     KeyName::Numpad7,
    KeyName::Numpad8,   KeyName::Numpad9,    KeyName::Cancel,     KeyName::Clear,       KeyName::Alt,
    KeyName::Pause,     KeyName::Kana,       KeyName::Hangul,     KeyName::Junja,       KeyName::Final,
    KeyName::Hanja,     KeyName::Kanji,      KeyName::Convert,    KeyName::Select,      KeyName::Print,
    KeyName::Execute,   KeyName::Snapshot,   KeyName::Insert,     KeyName::Help,        KeyName::Sleep,
    KeyName::Separator, KeyName::Scroll,     KeyName::NumLock,    KeyName::RWin,        KeyName::Apps,
    KeyName::Multiply,  KeyName::Add,        KeyName::Subtract,   KeyName::Decimal,     KeyName::Divide,
    KeyName::Equals,    KeyName::NumpadEnter, KeyName::RightShift, KeyName::RightControl, KeyName::RightAlt,
};
// Position gives the code, so a missing or extra entry would shift those after it: index 0 is code
// 1, index 44 is code 45, index 74 is code 75.
static_assert(std::size(kNumericKeys) == 75);

std::atomic<bool>& exit_flag() {
    static std::atomic<bool> flag{false};
    return flag;
}

// The character a code stands for; NUL for a value that is no Unicode scalar value.
char32_t character_of(std::uint64_t code) {
    // The caller must pass a code of at least 9999, since the subtraction is unsigned and would
    // wrap below that. Code 10096 gives 97, the letter "a".
    const std::uint64_t value = code - kFirstCharacterCode;
    // Surrogates and values beyond the last code point are not valid characters and must not reach
    // the cast.
    if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return U'\0';
    return static_cast<char32_t>(value);
}

bool is_due(platform::MonotonicTime down, platform::MonotonicTime now) {
    // A key-down later than `now` has no age yet and is not due.
    if (down > now) return false;
    // The limit is inclusive and the age is cut to whole milliseconds: 359999.9 ms is not due,
    // 360000 ms is.
    return std::chrono::duration_cast<std::chrono::milliseconds>(now - down) >= kHoldLimit;
}

// The simulator's lock covers only the posting; the log line is written after it is let go.
void release_product_key(const Key& key) {
    {
        auto& simulator = input_simulator();
        std::lock_guard guard(simulator.lock);
        macos_impl::post_key_release(simulator.value, key);
    }
    ZLOG_DEBUG(kLogTarget, "Fixed {} timeout", keysim::to_string(key));
}

}  // namespace

connection::Locked<std::map<HeldKey, platform::MonotonicTime>>& held_keys() {
    static auto* keys = new connection::Locked<std::map<HeldKey, platform::MonotonicTime>>();
    return *keys;
}

const std::map<std::uint64_t, Key>& key_code_table() {
    static const auto* table = [] {
        auto* t = new std::map<std::uint64_t, Key>();
        // Codes start at 1, so 0 is in no entry and finds no key.
        for (std::size_t i = 0; i < std::size(kNumericKeys); ++i) t->emplace(i + 1, Key::named(kNumericKeys[i]));
        return t;
    }();
    return *table;
}

connection::Locked<macos_impl::KeySim>& input_simulator() {
    // The initialiser runs once even when threads race here, so no caller sees the simulator
    // before keysim_new has filled it.
    static auto* simulator = [] {
        auto* s = new connection::Locked<macos_impl::KeySim>();
        s->value = macos_impl::keysim_new();
        return s;
    }();
    return *simulator;
}

void record_key_state(const HeldKey& key, bool down, const platform::Clock& clock) {
    auto& held = held_keys();
    std::lock_guard guard(held.lock);
    if (down)
        held.value.insert_or_assign(key, clock.monotonic_now());
    else
        held.value.erase(key);
}

// Works on a copy because record_key_state takes the same non-recursive mutex: calling it with the
// lock held would deadlock, and erasing would disturb a loop over the live map.
std::size_t fix_key_down_timeout(bool force, const platform::Clock& clock) {
    std::vector<std::pair<HeldKey, platform::MonotonicTime>> copy;
    {
        auto& held = held_keys();
        std::lock_guard guard(held.lock);
        if (held.value.empty()) return 0;
        copy.assign(held.value.begin(), held.value.end());
    }
    const auto now = clock.monotonic_now();
    std::size_t released = 0;
    for (const auto& [key, down] : copy) {
        if (!force && !is_due(down, now)) continue;
        // Forgotten before the release is queued, so a later pass does not queue a second release
        // for the same hold.
        record_key_state(key, false, clock);
        // The block owns a copy of the key, as the local vector may be gone when it runs.
        platform::main_queue().async([key] { release_key(key); });
        ++released;
    }
    return released;
}

void fix_key_down_timeout_at_exit() { detail::fix_key_down_timeout_at_exit(exit_flag()); }

void release_key(const HeldKey& key) {
    if (const auto* library = std::get_if<LibraryKey>(&key)) {
        simulate_library_event({*library});
        return;
    }
    // The variant has two alternatives and the library key was handled above, so this get cannot
    // throw.
    const std::uint64_t code = std::get<Code>(key).code;
    if (code >= kFirstCharacterCode) {
        release_product_key(Key::layout_of(character_of(code)));
        return;
    }
    const auto& table = key_code_table();
    const auto found = table.find(code);
    // A code outside the table, such as 0 or 76 to 9998, is dropped without a release or a log
    // line.
    if (found != table.end()) release_product_key(found->second);
}

SimulationLayer& simulation_layer() {
    static auto* layer = new SimulationLayer();
    return *layer;
}

void simulate_library_event(const LibraryKeyRelease& event) {
    auto& layer = simulation_layer();
    std::lock_guard guard(layer.input_lock);
    // Must precede the event's creation, which dereferences the event source.
    if (!layer.post_location_set || !layer.event_source) return;
    const auto& id = event.key.id;
    // The four bytes are read lowest first: 56, 0, 0, 0 gives 56, while 0, 0, 1, 0 gives 65536 and
    // is dropped below. The last byte is widened to unsigned first, because shifting it as an int
    // could reach the sign bit.
    const std::uint32_t value = id[0] | (id[1] << 8) | (id[2] << 16) | (static_cast<std::uint32_t>(id[3]) << 24);
    if (value > 0xFFFF) return;
    const auto code = static_cast<std::uint16_t>(value);
    auto converted = platform::keyboard().create_key_event(*layer.event_source, code, false);
    if (!converted) return;
    macos_impl::post_keyboard_event(0, true, *converted, code);
}

namespace detail {

// The exchange lets only the first caller through; a later or concurrent one returns at once
// without waiting. The empty block is queued behind the releases, so its completion means they
// have run, and it is skipped when nothing was queued.
void fix_key_down_timeout_at_exit(std::atomic<bool>& flag) {
    if (flag.exchange(true)) return;
    // The process ends right after this: the queued releases must be posted first.
    if (input_service::fix_key_down_timeout(true) > 0) platform::main_queue().sync([] {}, kExitReleaseWait);
    ZLOG_INFO(kLogTarget, "fix_key_down_timeout_at_exit");
}

}  // namespace detail

}  // namespace server::input_service
