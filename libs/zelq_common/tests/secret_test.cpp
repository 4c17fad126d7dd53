/*
 * Checks that a secret's copy is equal yet independent, and that a move leaves nothing behind in
 * the source.
 */
#include "libs/zelq_common/src/secret.hpp"

#include <gtest/gtest.h>

namespace zelq_common {
namespace {

TEST(SecretBytes, MovedFromIsEmptyAndCopiesCompareEqual) {
    SecretBytes a(std::string_view("key material"));
    SecretBytes b = a;
    EXPECT_EQ(a, b);
    SecretBytes c = std::move(a);
    EXPECT_TRUE(a.empty());
    EXPECT_EQ(c.view(), "key material");
    c.append(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("!"), 1));
    EXPECT_EQ(c.view(), "key material!");
    EXPECT_FALSE(b == c);
}

TEST(SecretArray, MoveWipesTheSource) {
    std::array<std::uint8_t, 4> raw{1, 2, 3, 4};
    SecretArray<4> a{std::span<const std::uint8_t, 4>(raw)};
    SecretArray<4> b = std::move(a);
    EXPECT_EQ(b.data()[3], 4);
    // An array of fixed length cannot become empty, so the moved-from object is read on purpose to
    // find zeros.
    for (auto byte : a.span()) EXPECT_EQ(byte, 0);
}

}  // namespace
}  // namespace zelq_common
