// Assertions that end a coroutine test body: gtest's ASSERT_* leave with a plain return,
// which a coroutine cannot. Each evaluates its arguments twice, so never put a co_await in one.
#pragma once

#include <gtest/gtest.h>

#define CO_ASSERT_EQ(a, b)        \
  do {                            \
    EXPECT_EQ(a, b);              \
    if (!((a) == (b))) co_return; \
  } while (0)
#define CO_ASSERT_TRUE(a) \
  do {                    \
    EXPECT_TRUE(a);       \
    if (!(a)) co_return;  \
  } while (0)
