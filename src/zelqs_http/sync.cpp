#include "src/zelqs_http/sync.hpp"

#include <mutex>

namespace zelqs_http::sync {

namespace {

struct State {
    std::mutex lock;
    bool flag = false;
};

State& state() {
    static auto* cell = new State();
    return *cell;
}

}  // namespace

bool sync_state_flag() {
    auto& s = state();
    std::lock_guard guard(s.lock);
    return s.flag;
}

}  // namespace zelqs_http::sync
