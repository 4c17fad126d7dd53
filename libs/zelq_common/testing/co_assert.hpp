#pragma once

#include <gtest/gtest.h>

// ASSERT_* cannot stand in a coroutine (they return); these record the failure and leave a
// Task<void> coroutine instead.
#define CO_ASSERT_TRUE(condition)                                  \
    do {                                                           \
        if (!(condition)) {                                        \
            ADD_FAILURE() << "expected true: " #condition;         \
            co_return;                                             \
        }                                                          \
    } while (false)

#define CO_ASSERT_FALSE(condition) CO_ASSERT_TRUE(!(condition))

// The same for a Result: its error text goes into the failure.
#define CO_ASSERT_OK(result)                                                    \
    do {                                                                        \
        if (!(result)) {                                                        \
            ADD_FAILURE() << #result << " failed: " << (result).error().text(); \
            co_return;                                                          \
        }                                                                       \
    } while (false)
