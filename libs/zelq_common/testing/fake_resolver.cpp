/*
 * Replaces the current resolver with one that answers from a fixed table, and puts the former one
 * back on destruction. Scopes that overlap must end in reverse order, or an older resolver is
 * restored too early.
 */
#include "libs/zelq_common/testing/fake_resolver.hpp"

#include <mutex>

namespace zelq_common::testing {

class ScopedResolver::Table final : public resolver::Resolver {
public:
    explicit Table(std::map<std::string, std::vector<std::string>> entries) : entries_(std::move(entries)) {}

    Result<resolver::Endpoints> lookup(const std::string& host, std::uint16_t port) override {
        {
            // The lock covers only the log; entries_ is const, so concurrent look-ups may read it
            // freely. Names are logged before they are resolved, so IP literals and failed
            // look-ups count too.
            std::lock_guard guard(lock_);
            lookups_.push_back(host);
        }
        if (auto ip = resolver::parse_ip(host)) return resolver::Endpoints{resolver::Endpoint(*ip, port)};
        auto it = entries_.find(host);
        if (it == entries_.end())
            return fail(ErrorKind::Other, "failed to lookup address information: Name or service not known");
        resolver::Endpoints out;
        // Table values must be IP literals, as each parse result is dereferenced.
        for (const auto& ip : it->second) out.emplace_back(*resolver::parse_ip(ip), port);
        return out;
    }

    std::vector<std::string> lookups() const {
        std::lock_guard guard(lock_);
        return lookups_;
    }

private:
    const std::map<std::string, std::vector<std::string>> entries_;
    mutable std::mutex lock_;
    std::vector<std::string> lookups_;
};

ScopedResolver::ScopedResolver(std::map<std::string, std::vector<std::string>> table)
    : table_(std::make_shared<Table>(std::move(table))), previous_(resolver::set_resolver(table_)) {}

ScopedResolver::~ScopedResolver() { resolver::set_resolver(previous_); }

std::vector<std::string> ScopedResolver::lookups() const { return table_->lookups(); }

}  // namespace zelq_common::testing
