/*
 * Runs a callable on a detached pthread by moving it to the heap, passing the raw pointer through
 * pthread_create and taking it back into a unique_ptr on the new thread.
 */
#include "libs/platform/detached_thread.hpp"

#include <memory>
#include <pthread.h>

namespace platform {

namespace {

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
    // Owning it here means the callable and all it captured are destroyed on this thread, after
    // the body returns.
    std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(argument));
    (*body)();
    return nullptr;
}

}  // namespace

// On pthreads directly: std::thread can choose no stack size.
int start_detached_thread(std::function<void()> body, std::size_t stack_size) {
    ThreadAttributes attributes;
    ::pthread_attr_setdetachstate(attributes.get(), PTHREAD_CREATE_DETACHED);
    if (stack_size != 0) ::pthread_attr_setstacksize(attributes.get(), stack_size);
    auto owned = std::make_unique<std::function<void()>>(std::move(body));
    pthread_t thread{};
    // When the start fails no thread holds the pointer, so owned still frees the callable on this
    // return.
    if (const int rc = ::pthread_create(&thread, attributes.get(), &run_body, owned.get()); rc != 0) return rc;
    owned.release();  // the thread owns it now
    return 0;
}

}  // namespace platform
