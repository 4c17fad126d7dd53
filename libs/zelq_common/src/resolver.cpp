/*
 * Turns host names into TCP endpoints without blocking the runtime's thread. resolve answers an
 * address literal at once, without asking the installed resolver. For a name it starts a detached
 * thread that runs the blocking lookup, stores the result in a shared Pending and writes to its
 * eventfd, on which the coroutine waits through Asio. The installed resolver sits in one
 * process-wide Cell behind a mutex.
 */
#include "libs/zelq_common/src/resolver.hpp"

#include <netdb.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

namespace zelq_common::resolver {

namespace asio = boost::asio;

namespace {

class SystemResolver final : public Resolver {
public:
    Result<Endpoints> lookup(const std::string& host, std::uint16_t port) override {
        if (auto ip = parse_ip(host)) return Endpoints{Endpoint(*ip, port)};
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        // Without a socket type, getaddrinfo would list the same address once for each type.
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_ADDRCONFIG;
        addrinfo* found = nullptr;
        const std::string service = std::to_string(port);
        const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
        if (rc != 0) {
            // For EAI_SYSTEM the real cause is in errno, so it is read before any other call can
            // change it.
            const char* reason = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
            return fail(ErrorKind::Other, fmt::format("failed to lookup address information: {}", reason));
        }
        // Frees the list on every way out, also when push_back throws.
        std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, &::freeaddrinfo);
        Endpoints out;
        for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
            Endpoint e;
            if (a->ai_addrlen > e.capacity()) continue;
            std::memcpy(e.data(), a->ai_addr, a->ai_addrlen);
            e.resize(a->ai_addrlen);
            out.push_back(e);
        }
        return out;
    }
};

struct Cell {
    std::mutex lock;
    std::shared_ptr<Resolver> resolver = std::make_shared<SystemResolver>();
};

Cell& cell() {
    static Cell instance;
    return instance;
}

}  // namespace

std::shared_ptr<Resolver> system_resolver() { return std::make_shared<SystemResolver>(); }

std::shared_ptr<Resolver> current() {
    std::lock_guard guard(cell().lock);
    // Returns a copy made under the lock, so a look-up in progress keeps its resolver alive when
    // set_resolver replaces it.
    return cell().resolver;
}

std::shared_ptr<Resolver> set_resolver(std::shared_ptr<Resolver> resolver) {
    std::lock_guard guard(cell().lock);
    return std::exchange(cell().resolver, std::move(resolver));
}

std::optional<asio::ip::address> parse_ip(const std::string& host) {
    boost::system::error_code ec;
    auto ip = asio::ip::make_address(host, ec);
    if (ec) return std::nullopt;
    return ip;
}

namespace {

// What a look-up thread hands back. The thread touches nothing of the runtime, only this
// state and its eventfd, so a runtime that is gone before the answer comes is no problem.
struct Pending {
    Pending() : fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~Pending() {
        if (fd >= 0) ::close(fd);
    }
    Pending(const Pending&) = delete;
    Pending& operator=(const Pending&) = delete;

    int fd;
    std::mutex lock;
    std::optional<Result<Endpoints>> answer;
};

}  // namespace

runtime::Task<Result<Endpoints>> resolve(std::string host, std::uint16_t port) {
    if (auto ip = parse_ip(host)) co_return Endpoints{Endpoint(*ip, port)};
    auto pending = std::make_shared<Pending>();
    if (pending->fd < 0) co_return fail(Error::from_errno(errno, "eventfd"));
    // The stream_descriptor closes the descriptor it is given, and Pending closes its own, so each
    // needs one. Both refer to the same eventfd, so the thread's write wakes the wait on the
    // duplicate.
    const int watched = ::dup(pending->fd);
    if (watched < 0) co_return fail(Error::from_errno(errno, "dup"));
    asio::posix::stream_descriptor ready(co_await asio::this_coro::executor, watched);

    // current() runs here on the caller's thread. The captured pending keeps the eventfd open for
    // the write even if the coroutine is gone by then.
    std::thread([pending, resolver = current(), host, port] {
        auto answer = resolver->lookup(host, port);
        {
            std::lock_guard guard(pending->lock);
            pending->answer = std::move(answer);
        }
        // Written only after the answer is stored, so the woken coroutine finds it.
        const std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(pending->fd, &one, sizeof one);
    }).detach();

    for (;;) {
        auto [ec] = co_await ready.async_wait(asio::posix::descriptor_base::wait_read,
                                              asio::as_tuple(asio::use_awaitable));
        if (ec) co_return fail(ErrorKind::Other, fmt::format("address look-up of {} abandoned", host));
        std::lock_guard guard(pending->lock);
        // A wake-up without an answer just waits again.
        if (pending->answer) co_return std::move(*pending->answer);
    }
}

}  // namespace zelq_common::resolver
