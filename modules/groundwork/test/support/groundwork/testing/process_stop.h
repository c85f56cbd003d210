// Test support for tests that request the process-wide stop (as SIGINT or
// SIGTERM does in a program): including this header withdraws the request
// after every test of the binary, so that a test run after it in the same
// process (--gtest_repeat, --gtest_shuffle) does not start out stopped.
#pragma once

#include <gtest/gtest.h>

#include "groundwork/file_system.h"

namespace orvanta {
namespace testing {

class ProcessStopReset : public ::testing::EmptyTestEventListener {
 public:
  void OnTestStart(const ::testing::TestInfo& /*info*/) override {
    common::utils::ClearProcessStopRequest();
  }
  void OnTestEnd(const ::testing::TestInfo& /*info*/) override { common::utils::ClearProcessStopRequest(); }

  // Registered once per binary, before main runs the tests (gtest owns it).
  static bool Register() {
    ::testing::UnitTest::GetInstance()->listeners().Append(new ProcessStopReset);
    return true;
  }
};

inline const bool kProcessStopResetRegistered = ProcessStopReset::Register();

}  // namespace testing
}  // namespace orvanta
