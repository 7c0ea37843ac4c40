#pragma once

// Under CI every test must run: a test that would skip for want of what CI has (root, the
// PowerShell tools) fails there instead. CI is on when the variable CI is set to anything,
// the rule scripts/test follows too.
#include <gtest/gtest.h>

#include "platform/paths.hpp"

namespace orvelvpn::test {

inline bool under_ci() { return !platform::get_env("CI").empty(); }

}  // namespace orvelvpn::test

// Skips the test with the reason given (a stream expression), or fails it under CI.
#define ORVELVPN_SKIP_UNLESS_CI(reason)                                               \
  do {                                                                                \
    if (::orvelvpn::test::under_ci()) FAIL() << reason << ", and CI runs every test"; \
    GTEST_SKIP() << reason;                                                           \
  } while (false)
