#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "libs/zelq_common/src/resolver.hpp"

namespace zelq_common::testing {

// Installs a resolver that answers from a table for as long as it lives, so no look-up of a
// test leaves the machine. IP literals answer for themselves; unknown names fail.
class ScopedResolver {
public:
    explicit ScopedResolver(std::map<std::string, std::vector<std::string>> table);
    ~ScopedResolver();
    ScopedResolver(const ScopedResolver&) = delete;
    ScopedResolver& operator=(const ScopedResolver&) = delete;

    // Names looked up so far, in order.
    std::vector<std::string> lookups() const;

private:
    class Table;
    std::shared_ptr<Table> table_;
    std::shared_ptr<resolver::Resolver> previous_;
};

}  // namespace zelq_common::testing
