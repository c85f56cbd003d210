#include "groundwork/status.h"

#include <gtest/gtest.h>

#include <climits>

#include "groundwork/log.h"
#include "groundwork/testing/log_capture.h"

namespace orvanta {
namespace {

TEST(StatusTest, MessagesOfKnownAndUnknownValues) {
  struct Case {
    std::int32_t value;
    const char* message;
  };
  const Case cases[] = {
      {0, "Success"},
      {-16, "null pointer"},
      {-64, "no init error"},
      {-25, "bgr means error, you should set bgr means correctly first"},
      {-62, "time out error"},
      {-26, ""},
      {-28, ""},
      {-43, ""},
      {-46, ""},
      {-50, ""},
      {-65, ""},
      {1, ""},
      {INT32_MIN, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ADGetStatusString(static_cast<adStatus_t>(c.value)), c.message) << "status " << c.value;
  }
}

TEST(StatusTest, StatusLineNamesFileLineAndMessage) {
  testing::LogCapture capture;
  // clang-format off
#line 136
  ORV_LOG_STATUS(AD_STATUS_INTERNAL_ERROR);
#line 200
  ORV_LOG_STATUS(static_cast<adStatus_t>(-46));
  // clang-format on
  const auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, "status_test.cpp:136 Internal error");
  EXPECT_EQ(lines[0].level, kLogError);
  EXPECT_EQ(lines[1].text, "status_test.cpp:200 ");
}

TEST(StatusTest, StatusLineFollowsTheLoggersOwnLevel) {
  testing::LogCapture capture(kLogCritical);
  ORV_LOG_STATUS(AD_STATUS_INTERNAL_ERROR);
  EXPECT_EQ(capture.Count(), 0u);
}

}  // namespace
}  // namespace orvanta
