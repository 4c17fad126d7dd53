/*
 * Decides which connection owns privacy mode and which implementation serves it. The free
 * functions go through one process-wide Registry, which makes its implementation on first use and
 * then works on it under current_lock_. MacPrivacyMode gives ownership to one connection id at a
 * time and records it after the blackout has reported success. Code that holds both registry locks
 * takes current_lock_ first.
 */
#include "src/privacy_mode.hpp"

#include "src/ui_interface.hpp"

namespace privacy_mode {

namespace {

using zelq_common::Error;
using zelq_common::fail;

constexpr std::string_view kOccupied = "Privacy occupied by another one.";
constexpr std::string_view kBelongsToOther = "Failed to turn off privacy mode that belongs to someone else.";

// A zero on either side is not someone else: (7, 5) is refused, while (0, 5) and (7, 0) go
// through. Connection 0 can therefore turn off any owner's privacy mode.
bool someone_else(std::int32_t conn_id, std::int32_t owner) { return conn_id != owner && conn_id != 0 && owner != 0; }

}  // namespace

MacPrivacyMode::~MacPrivacyMode() { clear(); }

// Unlike turn_off_privacy, this forgets the owner even when the blackout reports a failure. The
// destructor relies on it to end the blackout when an implementation is replaced.
void MacPrivacyMode::clear() {
    blackout_.MacSetPrivacyMode(false);
    conn_id_ = 0;
}

Result<bool> MacPrivacyMode::turn_on_privacy(std::int32_t conn_id) {
    if (conn_id == conn_id_) return true;
    if (conn_id_ != 0) return fail(Error::other(std::string(kOccupied)));
    if (!blackout_.MacSetPrivacyMode(true)) return fail(Error::other("Failed to turn on privacy mode"));
    conn_id_ = conn_id;
    return true;
}

Result<void> MacPrivacyMode::turn_off_privacy(std::int32_t conn_id, std::optional<ipc::PrivacyModeState>) {
    if (someone_else(conn_id, conn_id_)) return fail(Error::other(std::string(kBelongsToOther)));
    // On failure the owner is kept, so the same connection can call again. The blackout is already
    // inactive by then and answers true to the second call, which clears the owner.
    if (!blackout_.MacSetPrivacyMode(false)) return fail(Error::other("Failed to turn off privacy mode"));
    conn_id_ = 0;
    return {};
}

// Changes nothing: true means this connection already owns privacy mode, false that nobody does,
// and an error that another connection does.
Result<bool> MacPrivacyMode::check_on_conn_id(std::int32_t conn_id) {
    if (conn_id == conn_id_) return true;
    if (conn_id_ != 0) return fail(Error::other(std::string(kOccupied)));
    return false;
}

Result<void> MacPrivacyMode::check_off_conn_id(std::int32_t conn_id) {
    if (someone_else(conn_id, conn_id_)) return fail(Error::other(std::string(kBelongsToOther)));
    return {};
}

Registry::Registry(std::map<std::string, Creator, std::less<>> creators, std::function<std::string()> cached_impl_key)
    : creators_(std::move(creators)), cached_impl_key_(std::move(cached_impl_key)) {}

void Registry::create_current() {
    // If making the implementation throws, call_once leaves the flag unset and the next caller
    // tries again.
    std::call_once(created_, [this] {
        std::string key = cached_impl_key_();
        if (key != kMacImplKey) key = default_privacy_mode_impl();
        std::unique_ptr<PrivacyModeImpl> made;
        {
            // registry_lock_ is released before current_lock_ is taken. Nesting them here would
            // reverse the order in switch_impl and could deadlock.
            std::lock_guard guard(registry_lock_);
            if (auto it = creators_.find(key); it != creators_.end()) made = it->second(key);
        }
        std::lock_guard guard(current_lock_);
        current_ = std::move(made);
    });
}

std::optional<Result<void>> Registry::turn_off_current(std::int32_t conn_id,
                                                       std::optional<ipc::PrivacyModeState> state) {
    create_current();
    std::lock_guard guard(current_lock_);
    if (!current_) return std::nullopt;
    return current_->turn_off_privacy(conn_id, std::move(state));
}

void Registry::switch_impl(const std::string& key) {
    create_current();
    std::lock_guard current(current_lock_);
    // Keeping an implementation that already has this key also keeps its owner. An unknown key
    // likewise leaves the current one in place.
    if (current_ && current_->impl_key() == key) return;
    std::lock_guard registry(registry_lock_);
    const auto it = creators_.find(key);
    if (it == creators_.end()) return;
    auto made = it->second(key);
    // The assignment destroys the previous implementation while current_lock_ is held; for
    // MacPrivacyMode that turns the blackout off.
    current_ = std::move(made);
}

void Registry::insert_creator(std::string key, Creator creator) {
    std::lock_guard guard(registry_lock_);
    creators_.insert_or_assign(std::move(key), std::move(creator));
}

void Registry::with_current(const std::function<void(PrivacyModeImpl*)>& use) {
    create_current();
    std::lock_guard guard(current_lock_);
    // The lock is not recursive, so the callback must not call back into methods that take it,
    // such as switch_impl. The pointer must not be kept, since a later switch destroys its object.
    use(current_.get());
}

Registry& process_registry() {
    static auto* registry = new Registry(
        {{std::string(kMacImplKey),
          [](const std::string& key) -> std::unique_ptr<PrivacyModeImpl> { return std::make_unique<MacPrivacyMode>(key); }}},
        [] { return ui_interface::cached_option(kImplKeyOption); });
    return *registry;
}

const std::string& default_privacy_mode_impl() {
    static const std::string key(kMacImplKey);
    return key;
}

std::optional<Result<void>> turn_off_current_privacy_mode(std::int32_t conn_id,
                                                          std::optional<ipc::PrivacyModeState> state) {
    return process_registry().turn_off_current(conn_id, std::move(state));
}

void switch_privacy_mode_impl(const std::string& key) { process_registry().switch_impl(key); }

std::optional<std::string> privacy_mode_impl_key_of(const zelq_common::config::StringMap& options) {
    const auto it = options.find(kImplKeyOption);
    if (it == options.end()) return std::nullopt;
    return it->second;
}

}  // namespace privacy_mode
