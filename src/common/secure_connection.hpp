#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "libs/zelq_common/src/config.hpp"
#include "libs/zelq_common/src/error.hpp"
#include "libs/zelq_common/src/runtime.hpp"
#include "libs/zelq_common/src/stream.hpp"
#include "libs/zelq_common/src/tcp.hpp"

namespace common {

using zelq_common::Result;
using zelq_common::runtime::Task;

// How long the exchange waits for the server's offer, and then for its own reply to go out.
inline constexpr std::uint64_t kKeyExchangeTimeoutMs = 18'000;

// Asks the user-side process for its option map (over its IPC channel).
using UserOptionsQuery = std::function<Task<zelq_common::config::StringMap>()>;

// The rendezvous server key text to trust: the option "key" (in force here when `local`,
// else the user-side process's, asked with `ask_user_side`), or the built-in key when that
// is empty.
Task<std::string> server_key(bool local, UserOptionsQuery ask_user_side);

// A fresh session key, sealed to the server's box key with a box key pair made for this one
// connection (whose secret key is already wiped).
struct SealedSessionKey {
    std::array<std::uint8_t, 32> own_public_key{};
    std::array<std::uint8_t, 48> sealed_key{};  // 16-byte tag, then the encrypted session key
    zelq_common::tcp::SessionKey session_key;
};

// None when libsodium refuses the server's key (a point of small order: nothing seals to it).
std::optional<SealedSessionKey> seal_session_key(std::span<const std::uint8_t, 32> their_public_key);

// The signed key exchange on a freshly opened stream, before anything else is sent on it.
// True once the stream seals its messages; false when the stream ended or its first message
// was no key exchange (that message is consumed and the stream stays in the clear). On an error the
// caller drops the stream. `timeout_ms` bounds the wait for the offer and the reply's send.
Task<Result<bool>> secure_rendezvous_connection(zelq_common::stream::Stream& stream, std::string key_text,
                                                bool log_success,
                                                std::uint64_t timeout_ms = kKeyExchangeTimeoutMs);

namespace detail {

// The exchange's last steps once the offer is verified and the key sealed: sends the reply in
// the clear and hands the session key to the stream. `sealed.session_key` is wiped on every
// path, the failing ones included.
Task<Result<void>> answer_key_exchange(zelq_common::stream::Stream& stream, SealedSessionKey& sealed,
                                       std::array<std::uint8_t, 32> their_public_key,
                                       std::uint32_t announced_version, std::uint64_t timeout_ms);

}  // namespace detail

}  // namespace common
