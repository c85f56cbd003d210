// The map library writes its critical lines and its file-log diagnostics
// through the front-end's two map streams; these tests pin what the library
// relies on.
#include <gtest/gtest.h>

#include <string>

#include "groundwork/log.h"
#include "groundwork/testing/log_capture.h"
#include "roadnet/semantic_map/line.h"

namespace orvanta {
namespace {

int Counted(int* n) { return ++*n; }

TEST(MapLogStreamsTest, CriticalLinesAreCutAt2047AndKeepBraces) {
  testing::LogCapture capture;
  const std::string long_text(3000, 'r');
  ORV_CRITICAL("ROUTING") << long_text;
  ORV_CRITICAL("ROUTING") << "Cannot open Path file: /tmp/{route}.csv";
  const auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, kLogCritical);
  EXPECT_EQ(lines[0].text.size(), 2047u);
  EXPECT_EQ(lines[0].text.rfind("log_streams_test.cpp:", 0), 0u);
  EXPECT_NE(lines[0].text.find(" [ROUTING] rrr"), std::string::npos);
  EXPECT_NE(lines[1].text.find("[ROUTING] Cannot open Path file: /tmp/{route}.csv"), std::string::npos);
}

TEST(MapLogStreamsTest, CriticalLevelGate) {
  int evaluated = 0;
  {
    testing::LogCapture capture(kLogOff);
    ORV_CRITICAL("ROUTING") << Counted(&evaluated);
    EXPECT_EQ(capture.Count(), 0u);
  }
  EXPECT_EQ(evaluated, 0);
  testing::LogCapture capture(kLogCritical);
  ORV_CRITICAL("ROUTING") << Counted(&evaluated);
  EXPECT_EQ(evaluated, 1);
  EXPECT_EQ(capture.Count(), 1u);
}

TEST(MapLogStreamsTest, FileLogLinesHaveNoSourcePosition) {
  testing::FileLogCapture capture(kLogDebug);
  testing::LogCapture main_log;
  ORV_FILE_DEBUG("HDMAP") << "can't find " << "lane_{7}";
  ORV_FILE_DEBUG("HDMAP") << std::string(3000, 'x');
  const auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, kLogDebug);
  EXPECT_EQ(lines[0].text, "[HDMAP] can't find lane_{7}");
  EXPECT_EQ(lines[1].text, "[HDMAP] " + std::string(2047 - 8, 'x'));
  EXPECT_EQ(main_log.Count(), 0u);  // the file log is a separate manager
}

TEST(MapLogStreamsTest, FileLogLevelGateOnTheLibrarysOwnLines) {
  hdm::LineData data;
  data.geometry = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}};
  const hdm::Line line(data);
  for (int level : {kLogTrace, kLogDebug, kLogInfo, kLogOff}) {
    testing::FileLogCapture capture(level);
    EXPECT_EQ(line.GetNearestIdx({1.2, 0.5, 0}), 1u);
    if (level <= kLogDebug) {
      ASSERT_EQ(capture.Count(), 1u) << level;
      EXPECT_EQ(capture.Texts()[0], "[HDMAP] last dis:0.538516, cur dis:0.943398");
    } else {
      EXPECT_EQ(capture.Count(), 0u) << level;
    }
  }
}

}  // namespace
}  // namespace orvanta
