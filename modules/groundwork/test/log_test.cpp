#include "groundwork/log.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "groundwork/testing/log_capture.h"

namespace orvanta {
namespace {

int Evaluated(int* counter) {
  ++*counter;
  return 7;
}

TEST(LogTest, LevelTestComesBeforeArgumentsAreEvaluated) {
  testing::LogCapture capture(kLogWarn);
  int evaluations = 0;
  ORV_TRACE("T") << Evaluated(&evaluations);
  ORV_DEBUG("T") << Evaluated(&evaluations);
  ORV_INFO("T") << Evaluated(&evaluations);
  EXPECT_EQ(evaluations, 0);
  EXPECT_EQ(capture.Count(), 0u);

  ORV_WARN("T") << "warn " << Evaluated(&evaluations);
  ORV_ERROR("T") << "error " << Evaluated(&evaluations);
  EXPECT_EQ(evaluations, 2);
  const auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, kLogWarn);
  EXPECT_EQ(lines[1].level, kLogError);
  EXPECT_NE(lines[0].text.find(" [T] warn 7"), std::string::npos);
}

TEST(LogTest, LineFormAndLevelOfEachStream) {
  testing::LogCapture capture(kLogTrace);
  // clang-format off
#line 138
  ORV_INFO("DUMPER") << "Start recording...";
  // clang-format on
  ORV_TRACE("A") << 1;
  ORV_DEBUG("A") << 2.5;
  ORV_CRITICAL("ROUTING") << "failed to find path by node.";
  ORV_INFO("") << "empty tag";
  const auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0].text, "log_test.cpp:138 [DUMPER] Start recording...");
  EXPECT_EQ(lines[0].level, kLogInfo);
  EXPECT_EQ(lines[1].level, kLogTrace);
  EXPECT_EQ(lines[2].level, kLogDebug);
  EXPECT_NE(lines[2].text.find("[A] 2.5"), std::string::npos);
  EXPECT_EQ(lines[3].level, kLogCritical);
  EXPECT_NE(lines[4].text.find(" [] empty tag"), std::string::npos);
}

TEST(LogTest, LongLineIsCutAt2047AndBracesStayText) {
  testing::LogCapture capture;
  const std::string message(3000, 'x');
  // clang-format off
#line 50
  ORV_ERROR("TAG") << message << "lost";
  ORV_INFO("TAG") << "a {} b {0}";
  // clang-format on
  const auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text.size(), 2047u);
  EXPECT_EQ(lines[0].text.rfind("log_test.cpp:50 [TAG] x", 0), 0u);
  EXPECT_EQ(lines[0].text.find("lost"), std::string::npos);
  EXPECT_EQ(lines[1].text, "log_test.cpp:51 [TAG] a {} b {0}");
}

TEST(LogTest, FileLogLinesHaveNoSourcePosition) {
  testing::FileLogCapture capture(kLogDebug);
  ORV_FILE_DEBUG("HDMAP") << "kdtree root is nullptr";
  const auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "[HDMAP] kdtree root is nullptr");
  EXPECT_EQ(lines[0].level, kLogDebug);

  capture.Clear();
  FileLogManager::Instance()->set_level(kLogInfo);
  int evaluations = 0;
  ORV_FILE_DEBUG("HDMAP") << Evaluated(&evaluations);
  EXPECT_EQ(evaluations, 0);
  EXPECT_EQ(capture.Count(), 0u);
}

std::int64_t g_fake_now = 0;
std::int64_t FakeNow() { return g_fake_now; }

void TimeLimitedError() { ORV_ERROR_EVERY_SEC("SENSOR_REODER", 2) << "Recorder Implementation: Nullptr"; }

TEST(LogTest, TimeLimitedLineCountsOccurrencesBetweenPrints) {
  testing::LogCapture capture;
  log_detail::SetRateLimitClock(&FakeNow);
  // The counters start at wall time 0, so the first occurrence always prints.
  const std::int64_t base = 1700000000LL * 1000000000LL;
  for (double t : {0.0, 0.5, 1.0, 1.5, 2.1}) {
    g_fake_now = base + static_cast<std::int64_t>(t * 1e9);
    TimeLimitedError();
  }
  log_detail::SetRateLimitClock(nullptr);
  const auto texts = capture.Texts();
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_NE(texts[0].find("[SENSOR_REODER] 1 Recorder Implementation: Nullptr"), std::string::npos);
  EXPECT_NE(texts[1].find("[SENSOR_REODER] 4 Recorder Implementation: Nullptr"), std::string::npos);
}

void HiddenTimeLimitedError() { ORV_ERROR_EVERY_SEC("X", 2) << "hidden"; }

TEST(LogTest, HiddenTimeLimitedLineStillStartsANewInterval) {
  testing::LogCapture capture(kLogOff);
  log_detail::SetRateLimitClock(&FakeNow);
  g_fake_now = 10LL * 1000000000LL;
  HiddenTimeLimitedError();  // due but hidden: restarts the interval
  LogManager::Instance()->set_level(kLogTrace);
  g_fake_now += 1000000000LL;
  HiddenTimeLimitedError();  // inside the interval: nothing
  g_fake_now += 1500000000LL;
  HiddenTimeLimitedError();  // due: two occurrences since the hidden print
  log_detail::SetRateLimitClock(nullptr);
  const auto texts = capture.Texts();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_NE(texts[0].find("[X] 2 hidden"), std::string::npos);
}

// A site counted for a logger of its own (rosconsole): due at the same
// occurrences as a written line, whatever the manager's level.
std::uint64_t CountedSite() { return ORV_EVERY_SEC_COUNT(2); }
std::uint64_t OtherCountedSite() { return ORV_EVERY_SEC_COUNT(2); }

TEST(LogTest, CountedSiteIsDueOncePerIntervalWithTheOccurrencesSinceTheLastDueOne) {
  testing::LogCapture capture(kLogOff);  // no level test: the counts come all the same
  log_detail::SetRateLimitClock(&FakeNow);
  const std::int64_t base = 1700000000LL * 1000000000LL;
  struct Step {
    double at_seconds;
    std::uint64_t due;
  };
  // 100 occurrences a second would give 100 lines; one per 2 s is written.
  const Step steps[] = {{0.0, 1}, {0.01, 0}, {0.5, 0}, {1.99, 0}, {2.0, 4}, {2.5, 0}, {3.9, 0}, {4.0, 3}, {4.1, 0}};
  for (const Step& step : steps) {
    g_fake_now = base + static_cast<std::int64_t>(step.at_seconds * 1e9);
    EXPECT_EQ(CountedSite(), step.due) << "at " << step.at_seconds << " s";
  }
  // Each call site counts for itself.
  EXPECT_EQ(OtherCountedSite(), 1u);
  log_detail::SetRateLimitClock(nullptr);
  EXPECT_EQ(capture.Count(), 0u);
}

template <typename T>
struct TemplatedCaller {
  void Report(T value) { ORV_ERROR_EVERY_SEC("TPL", 1) << "value " << value; }
};

TEST(LogTest, RateLimitedLinesWorkInsideTemplates) {
  testing::LogCapture capture;
  TemplatedCaller<int>().Report(3);
  EXPECT_TRUE(capture.Contains("[TPL] 1 value 3"));
}

void EveryTenth(int i) { ORV_WARN_EVERY_N("SOCKET", 10) << "occurrence " << i; }

TEST(LogTest, EveryNthLineWritesFirstOfEachCycle) {
  testing::LogCapture capture;
  for (int i = 1; i <= 25; ++i) EveryTenth(i);
  const auto texts = capture.Texts();
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_NE(texts[0].find("occurrence 1"), std::string::npos);
  EXPECT_NE(texts[1].find("occurrence 11"), std::string::npos);
  EXPECT_NE(texts[2].find("occurrence 21"), std::string::npos);
}

void ConcurrentSite() { ORV_WARN_EVERY_N("MT", 4) << "x"; }

TEST(LogTest, RateLimitedSitesAreSafeAcrossThreads) {
  testing::LogCapture capture;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 1000; ++i) ConcurrentSite();
    });
  }
  for (auto& th : threads) th.join();
  // 4000 occurrences, every 4th written: no occurrence lost or doubled.
  EXPECT_EQ(capture.Count(), 1000u);
}

TEST(LogTest, DanglingElseBindsToTheCallersIf) {
  testing::LogCapture capture;
  bool else_taken = false;
  if (false)
    ORV_INFO("T") << "never";
  else
    else_taken = true;
  EXPECT_TRUE(else_taken);
  EXPECT_EQ(capture.Count(), 0u);
}

TEST(LogTest, LevelNamesParse) {
  EXPECT_EQ(ParseLogLevel("debug", kLogInfo), kLogDebug);
  EXPECT_EQ(ParseLogLevel("WARNING", kLogInfo), kLogWarn);
  EXPECT_EQ(ParseLogLevel("5", kLogInfo), kLogCritical);
  EXPECT_EQ(ParseLogLevel("7", kLogInfo), kLogInfo);
  EXPECT_EQ(ParseLogLevel("loud", kLogWarn), kLogWarn);
}

}  // namespace
}  // namespace orvanta
