#pragma once

#include <memory>
#include <string>

#include "libs/platform/unique_fd.hpp"
#include "libs/zelq_common/src/error.hpp"

namespace zelq_common::testing {

// A network namespace of the test's own, linked to ours by a veth pair on a /30 of the
// benchmarking range (198.18.0.0/15) with its default route through our end; our end
// forwards nothing, so nothing inside reaches past this machine. The namespace has no name:
// it lives while its descriptor is open or a process runs in it, so a test killed outright
// leaves neither it nor the link behind once its children are gone.
class PrivateNetwork {
public:
    // Fails with kind not-found where this machine cannot make one (not root, no iproute2,
    // no veth), saying why.
    static Result<std::unique_ptr<PrivateNetwork>> create();
    ~PrivateNetwork();
    PrivateNetwork(const PrivateNetwork&) = delete;
    PrivateNetwork& operator=(const PrivateNetwork&) = delete;

    // For ChildOptions::network_namespace.
    int namespace_fd() const { return namespace_.get(); }
    const std::string& our_address() const { return ours_; }
    const std::string& their_address() const { return theirs_; }
    // Our end's name.
    const std::string& link() const { return link_; }

private:
    PrivateNetwork() = default;

    platform::UniqueFd namespace_;
    std::string ip_;
    std::string link_;  // our end of the veth pair
    std::string ours_;
    std::string theirs_;
};

}  // namespace zelq_common::testing
