#pragma once

#include "libs/zelq_common/src/runtime.hpp"

namespace ipc {

// True only when the product's process of every user with a graphical session answers, over
// that user's main channel and within its time-outs, that it has no active connection. Users
// are asked one after another and the first doubt ends the query with false: no socket, a
// refused or slow connect, a peer that is not the installed application running as that
// user, a failed send, a late, missing or other answer. Logs nothing.
zelq_common::runtime::Task<bool> query_user_session_over_ipc();

// The same on a current-thread runtime of its own; false when that cannot be built. Must not
// be called on a thread that drives a runtime.
bool has_no_active_conns_blocking();

}  // namespace ipc
