#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "libs/zelq_common/src/error.hpp"
#include "libs/zelq_common/src/runtime.hpp"

namespace zelq_common::resolver {

using Endpoint = boost::asio::ip::tcp::endpoint;
using Endpoints = std::vector<Endpoint>;

// Name look-up. The system one asks the system resolver; tests install their own table so
// that they never leave loopback.
class Resolver {
public:
    virtual ~Resolver() = default;
    // Blocking: the addresses of `host` with `port`, in the resolver's order. An IP literal
    // is its own single answer.
    virtual Result<Endpoints> lookup(const std::string& host, std::uint16_t port) = 0;
};

std::shared_ptr<Resolver> system_resolver();

// The resolver in force; set_resolver replaces it and gives back the previous one.
std::shared_ptr<Resolver> current();
std::shared_ptr<Resolver> set_resolver(std::shared_ptr<Resolver> resolver);

// Looks the name up on a thread of its own, so the runtime's thread stays free and a time
// limit around the await still fires while the system resolver hangs.
runtime::Task<Result<Endpoints>> resolve(std::string host, std::uint16_t port);

// The address literal `host` as an IP address, or none for a name.
std::optional<boost::asio::ip::address> parse_ip(const std::string& host);

}  // namespace zelq_common::resolver
