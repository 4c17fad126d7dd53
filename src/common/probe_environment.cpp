#include "src/common/probe_environment.hpp"

#include <pthread.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

#include "libs/zelq_common/src/log.hpp"
#include "libs/zelq_common/src/webrtc.hpp"
#include "src/common/log_target.hpp"

namespace common {

namespace {

struct Cell {
    std::mutex lock;
    ProbeEnvironment environment;
};

Cell& cell() {
    static auto* instance = new Cell();
    return *instance;
}

// pthread attributes, destroyed on every path.
class ThreadAttributes {
public:
    ThreadAttributes() { ::pthread_attr_init(&attributes_); }
    ~ThreadAttributes() { ::pthread_attr_destroy(&attributes_); }
    ThreadAttributes(const ThreadAttributes&) = delete;
    ThreadAttributes& operator=(const ThreadAttributes&) = delete;
    pthread_attr_t* get() { return &attributes_; }

private:
    pthread_attr_t attributes_;
};

void* run_body(void* argument) {
    std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(argument));
    (*body)();
    return nullptr;
}

}  // namespace

ProbeEnvironment::ProbeEnvironment()
    : stun_servers(zelq_common::webrtc::DEFAULT_ICE_SERVERS.begin(), zelq_common::webrtc::DEFAULT_ICE_SERVERS.end()),
      ipv6_resolver(QV_IPV6_PROBE_RESOLVER) {}

// std::thread cannot choose its stack size.
void start_detached_thread(std::function<void()> body, std::size_t stack_size) {
    ThreadAttributes attributes;
    ::pthread_attr_setdetachstate(attributes.get(), PTHREAD_CREATE_DETACHED);
    if (stack_size != 0) ::pthread_attr_setstacksize(attributes.get(), stack_size);
    auto owned = std::make_unique<std::function<void()>>(std::move(body));
    pthread_t thread{};
    if (const int rc = ::pthread_create(&thread, attributes.get(), &run_body, owned.get()); rc != 0) {
        ZLOG_ERROR(kLogTarget, "Failed to start a thread: {}", std::strerror(rc));
        return;
    }
    owned.release();  // the thread owns it now
}

namespace detail {

void log_runtime_failure() { ZLOG_ERROR(kLogTarget, "Failed building the Runtime"); }

void log_task_failure(const std::exception& failure) { ZLOG_ERROR(kLogTarget, "probe failed: {}", failure.what()); }

}  // namespace detail

ProbeEnvironment probe_environment() {
    std::lock_guard guard(cell().lock);
    return cell().environment;
}

ProbeEnvironment set_probe_environment(ProbeEnvironment environment) {
    std::lock_guard guard(cell().lock);
    return std::exchange(cell().environment, std::move(environment));
}

}  // namespace common
