// Assertions that end a coroutine test body: gtest's ASSERT_* leave with a plain return,
// which a coroutine cannot. Each evaluates its arguments once, so an argument may co_await.
#pragma once

#include <gtest/gtest.h>

// Records a nonfatal gtest failure and leaves the enclosing coroutine with a plain co_return, so
// it fits only coroutines that return no value. Only that coroutine ends: one awaiting it carries
// on after the failure. The comparison is kept under a long name because an argument using the
// same name would refer to the new variable instead of the caller's.
#define CO_ASSERT_EQ(a, b)                                                                                   \
  do {                                                                                                       \
    const ::testing::AssertionResult mobrel_co_assert_result = ::testing::internal::EqHelper::Compare(#a, #b, a, b); \
    if (!mobrel_co_assert_result) {                                                                          \
      GTEST_NONFATAL_FAILURE_(mobrel_co_assert_result.failure_message());                                    \
      co_return;                                                                                             \
    }                                                                                                        \
  } while (0)
// The explicit cast also admits types that convert to bool only on request, such as std::optional
// or std::unique_ptr.
#define CO_ASSERT_TRUE(a)                                                                                    \
  do {                                                                                                       \
    if (!static_cast<bool>(a)) {                                                                             \
      GTEST_NONFATAL_FAILURE_("Value of: " #a "\n  Actual: false\nExpected: true");                          \
      co_return;                                                                                             \
    }                                                                                                        \
  } while (0)
