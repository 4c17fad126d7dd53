#include <gtest/gtest.h>

#include "libs/platform/host_name.hpp"
#include "libs/platform/network_interfaces.hpp"
#include "libs/platform/users.hpp"

namespace platform {
namespace {

TEST(SystemQueries, RealQueriesAnswer) {
    auto host = host_name();
    ASSERT_TRUE(host) << host.error();
    EXPECT_FALSE(host->empty());
    EXPECT_LE(host->size(), 255u);

    auto interfaces = network_interfaces();
    ASSERT_TRUE(interfaces) << interfaces.error();
    for (const auto& i : *interfaces) EXPECT_FALSE(i.link_address.empty()) << i.name;

    auto root = user_by_uid(0);
    ASSERT_TRUE(root);
    EXPECT_EQ(root->name, "root");
    // The value still fits an unsigned 32-bit uid_t, so it is looked up as given.
    EXPECT_FALSE(user_by_uid(4'000'000'000u).has_value());
}

TEST(SystemQueries, OverridesAnswerWhileSet) {
    set_host_name_query([] { return std::expected<std::string, std::string>("fake-host"); });
    EXPECT_EQ(host_name(), "fake-host");
    set_host_name_query({});
    set_network_interfaces_query([] { return InterfaceList(std::unexpected(std::string("down"))); });
    EXPECT_EQ(network_interfaces().error(), "down");
    set_network_interfaces_query({});
    set_user_database([](uid_t) { return std::optional<UserEntry>(UserEntry{"x", "/x"}); });
    EXPECT_EQ(user_by_uid(0)->name, "x");
    set_user_database({});
    // The real name shows that clearing the override took effect.
    EXPECT_EQ(user_by_uid(0)->name, "root");
}

}  // namespace
}  // namespace platform
