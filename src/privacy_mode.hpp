#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "libs/zelq_common/src/config.hpp"
#include "libs/zelq_common/src/error.hpp"
#include "src/ipc/data_types.hpp"
#include "src/privacy_mode/blackout.hpp"

// Privacy mode: the registry of implementations, the current one, and which connection owns
// privacy mode.
namespace privacy_mode {

using zelq_common::Result;

inline constexpr std::string_view kMacImplKey = "privacy_mode_impl_macos";
inline constexpr std::string_view kImplKeyOption = "privacy-mode-impl-key";

// One privacy-mode implementation; dropping it runs its release step.
class PrivacyModeImpl {
public:
    virtual ~PrivacyModeImpl() = default;
    virtual bool query_flag() = 0;
    virtual Result<void> prepare() = 0;
    virtual void clear() = 0;
    virtual Result<bool> turn_on_privacy(std::int32_t conn_id) = 0;
    virtual Result<void> turn_off_privacy(std::int32_t conn_id, std::optional<ipc::PrivacyModeState> state) = 0;
    virtual std::int32_t owner_conn_id() const = 0;
    virtual std::string impl_key() const = 0;
    virtual Result<bool> check_on_conn_id(std::int32_t conn_id) = 0;
    virtual Result<void> check_off_conn_id(std::int32_t conn_id) = 0;
};

// The macOS implementation: the display blackout and input tap, owned by one connection at a
// time (0: nobody).
class MacPrivacyMode final : public PrivacyModeImpl {
public:
    explicit MacPrivacyMode(std::string impl_key, blackout::PrivacyBlackout& blackout = blackout::process_blackout())
        : impl_key_(std::move(impl_key)), blackout_(blackout) {}
    ~MacPrivacyMode() override;

    bool query_flag() override { return false; }
    Result<void> prepare() override { return {}; }
    void clear() override;
    Result<bool> turn_on_privacy(std::int32_t conn_id) override;
    Result<void> turn_off_privacy(std::int32_t conn_id, std::optional<ipc::PrivacyModeState> state) override;
    std::int32_t owner_conn_id() const override { return conn_id_; }
    std::string impl_key() const override { return impl_key_; }
    Result<bool> check_on_conn_id(std::int32_t conn_id) override;
    Result<void> check_off_conn_id(std::int32_t conn_id) override;

private:
    std::string impl_key_;
    std::int32_t conn_id_ = 0;
    blackout::PrivacyBlackout& blackout_;
};

using Creator = std::function<std::unique_ptr<PrivacyModeImpl>(const std::string& key)>;

// The creators by key and the current implementation, made on first use from the key the
// user interface cached. The process has one; tests make their own.
class Registry {
public:
    Registry(std::map<std::string, Creator, std::less<>> creators, std::function<std::string()> cached_impl_key);
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;

    // The current implementation's turn-off; none when there is no current implementation.
    std::optional<Result<void>> turn_off_current(std::int32_t conn_id, std::optional<ipc::PrivacyModeState> state);
    // Makes the implementation registered under `key` current unless it already is.
    void switch_impl(const std::string& key);
    // Registers another implementation; the service's registry holds only the macOS one.
    void insert_creator(std::string key, Creator creator);
    // Runs `use` on the current implementation (null when none) under its lock.
    void with_current(const std::function<void(PrivacyModeImpl*)>& use);

private:
    void create_current();

    std::once_flag created_;
    std::mutex current_lock_;  // taken before registry_lock_
    std::unique_ptr<PrivacyModeImpl> current_;
    std::mutex registry_lock_;
    std::map<std::string, Creator, std::less<>> creators_;
    std::function<std::string()> cached_impl_key_;
};

// IMPL_REGISTRY with its one entry, and CURRENT_IMPL.
Registry& process_registry();

const std::string& default_privacy_mode_impl();

std::optional<Result<void>> turn_off_current_privacy_mode(std::int32_t conn_id,
                                                          std::optional<ipc::PrivacyModeState> state);
void switch_privacy_mode_impl(const std::string& key);
std::optional<std::string> privacy_mode_impl_key_of(const zelq_common::config::StringMap& options);

}  // namespace privacy_mode
