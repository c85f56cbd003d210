// The record-command state table, against stand-in facades.
#include <gtest/gtest.h>

#include <deque>
#include <ostream>
#include <string>
#include <vector>

#include "ros_common/record_command.h"

namespace orvanta {
namespace ros_ad {
namespace {

// A facade's dumper switch: counts calls and answers queued results (0 when
// the queue is empty).
struct FakeFacade {
  int starts = 0;
  int stops = 0;
  std::deque<adStatus_t> start_results;
  std::deque<adStatus_t> stop_results;

  adStatus_t StartDumper() { return Next(&start_results, &starts); }
  adStatus_t StopDumper() { return Next(&stop_results, &stops); }

 private:
  static adStatus_t Next(std::deque<adStatus_t>* results, int* calls) {
    ++*calls;
    if (results->empty()) return AD_STATUS_SUCCESS;
    const adStatus_t r = results->front();
    results->pop_front();
    return r;
  }
};

struct RecordCase {
  const char* name;
  RecordResultPolicy policy;
  std::vector<adStatus_t> start_results;  // of the first facade
  std::vector<adStatus_t> stop_results;
  std::vector<int> commands;
  int starts;  // calls per facade
  int stops;
  bool recording;
  std::vector<std::string> lines;  // "I:" info, "E:" error
};

constexpr auto kIgnore = RecordResultPolicy::kIgnoreResults;
constexpr auto kTest = RecordResultPolicy::kTestResults;
constexpr adStatus_t kFail = AD_STATUS_INTERNAL_ERROR;

const RecordCase kCases[] = {
    {"OtherValuesDoNothing", kIgnore, {}, {}, {2, -1, 127, -128}, 0, 0, false, {}},
    {"StopBeforeStartDoesNothing", kIgnore, {}, {}, {0}, 0, 0, false, {}},
    {"TwoStartsSwitchOnce", kIgnore, {}, {}, {1, 1}, 1, 0, true, {"I:Test recorder start."}},
    {"TwoStopsSwitchOnce", kIgnore, {}, {}, {1, 0, 0}, 1, 1, false,
     {"I:Test recorder start.", "I:Test recorder stop."}},
    {"OtherValueWhileRecordingKeepsRecording", kIgnore, {}, {}, {1, 2}, 1, 0, true, {"I:Test recorder start."}},
    {"IgnoredStartFailureStillReportsStart", kIgnore, {kFail}, {}, {1, 1}, 1, 0, true, {"I:Test recorder start."}},
    {"IgnoredStopFailureStillReportsStop", kIgnore, {}, {kFail}, {1, 0, 0}, 1, 1, false,
     {"I:Test recorder start.", "I:Test recorder stop."}},
    {"TestedStartFailureRetriesOnNextStart", kTest, {kFail}, {}, {1, 1}, 2, 0, true,
     {"E:Failed to start recorder.", "I:Test recorder start."}},
    {"TestedStartFailureLeavesStopAlone", kTest, {kFail}, {}, {1, 0}, 1, 0, false, {"E:Failed to start recorder."}},
    {"TestedStopFailureKeepsRecordingAndRetries", kTest, {}, {kFail}, {1, 0, 0}, 1, 2, false,
     {"I:Test recorder start.", "E:Failed to stop recorder.", "I:Test recorder stop."}},
    {"TestedStopFailureLeavesRecording", kTest, {}, {kFail}, {1, 0}, 1, 1, true,
     {"I:Test recorder start.", "E:Failed to stop recorder."}},
    {"TestedSuccessCycles", kTest, {}, {}, {1, 0, 1}, 2, 1, true,
     {"I:Test recorder start.", "I:Test recorder stop.", "I:Test recorder start."}},
};

void PrintTo(const RecordCase& c, std::ostream* os) { *os << c.name; }

class RecordSwitchTest : public ::testing::TestWithParam<RecordCase> {};

TEST_P(RecordSwitchTest, StateTable) {
  const RecordCase& c = GetParam();
  std::vector<std::string> lines;
  RecordSwitch recorder("Test", c.policy,
                        {[&](const std::string& t) { lines.push_back("I:" + t); },
                         [&](const std::string& t) { lines.push_back("E:" + t); }});
  // Two facades: every command reaches both, in the order they were added.
  FakeFacade first;
  FakeFacade second;
  first.start_results.assign(c.start_results.begin(), c.start_results.end());
  first.stop_results.assign(c.stop_results.begin(), c.stop_results.end());
  recorder.AddFacade(&first);
  recorder.AddFacade(&second);

  for (int command : c.commands) recorder.onRecordCommand(static_cast<std::int8_t>(command));

  EXPECT_EQ(first.starts, c.starts);
  EXPECT_EQ(second.starts, c.starts);
  EXPECT_EQ(first.stops, c.stops);
  EXPECT_EQ(second.stops, c.stops);
  EXPECT_EQ(recorder.is_recording(), c.recording);
  EXPECT_EQ(lines, c.lines);
}

INSTANTIATE_TEST_SUITE_P(Commands, RecordSwitchTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<RecordCase>& info) { return info.param.name; });

// A node that records nothing switches no facade on a record command and says
// that recording is off and why, instead of a start that writes nothing: an
// ERROR when its enable_record is false, an INFO when it cannot record in its
// mode (the lidar node while replaying) and the command went to every node.
TEST(RecordSwitchOffTest, ACommandSwitchesNothingAndSaysWhyRecordingIsOff) {
  struct OffCase {
    bool by_design;
    std::string why;
    std::string line;
  };
  const OffCase cases[] = {
      {false, "(enable_record is false)", "E:Test recorder not started: recording is off (enable_record is false)."},
      {true, "while replaying (no devices)", "I:Test recorder not started: recording is off while replaying (no devices)."},
  };
  for (const OffCase& c : cases) {
    for (const RecordResultPolicy policy : {kIgnore, kTest}) {
      SCOPED_TRACE(c.line);
      std::vector<std::string> lines;
      RecordSwitch recorder("Test", policy,
                            {[&](const std::string& t) { lines.push_back("I:" + t); },
                             [&](const std::string& t) { lines.push_back("E:" + t); }});
      FakeFacade facade;
      recorder.AddFacade(&facade);
      if (c.by_design) {
        recorder.SetRecordingOff(c.why, true);
      } else {
        recorder.SetRecordingOff();
      }
      for (int command : {1, 0, 2}) recorder.onRecordCommand(static_cast<std::int8_t>(command));
      EXPECT_EQ(facade.starts, 0);
      EXPECT_EQ(facade.stops, 0);
      EXPECT_FALSE(recorder.is_recording());
      EXPECT_EQ(lines, std::vector<std::string>{c.line});
    }
  }
}

// A failing first facade does not keep the command from the others.
TEST(RecordSwitchTargetsTest, EveryTargetIsSwitchedDespiteAFailure) {
  RecordSwitch recorder("Test", kTest, {nullptr, nullptr});
  FakeFacade first;
  FakeFacade second;
  first.start_results = {kFail};
  recorder.AddFacade(&first);
  recorder.AddFacade(&second);
  recorder.onRecordCommand(1);
  EXPECT_EQ(second.starts, 1);
  EXPECT_FALSE(recorder.is_recording());
}

// Every node's dumpers write here: one separator between folder and name,
// whether or not the folder ends with one.
TEST(SensorRecordFileTest, OneSeparatorBetweenFolderAndName) {
  struct Case {
    const char* folder;
    const char* sensor;
    const char* file;
  };
  for (const Case& c :
       {Case{"/data", "top", "/data/top.dump.rec"}, Case{"/data/", "top", "/data/top.dump.rec"},
        Case{"/tmp/", "canbus", "/tmp/canbus.dump.rec"},
        Case{"/rec", "front_radar_frame", "/rec/front_radar_frame.dump.rec"}, Case{"", "front", "/front.dump.rec"},
        Case{"/", "front", "/front.dump.rec"}, Case{"records", "front", "records/front.dump.rec"}}) {
    EXPECT_EQ(SensorRecordFile(c.folder, c.sensor), c.file) << c.folder << " + " << c.sensor;
  }
}

// A facade whose dumper can end its recording on a failed write (a full
// disk); a new start clears that, as the real dumper's does.
struct FailingFacade : FakeFacade {
  bool failed = false;
  adStatus_t StartDumper() {
    failed = false;
    return FakeFacade::StartDumper();
  }
  bool RecordingFailed() const { return failed; }
};

// The record state says when a dumper's recording ended on a failed write;
// the next start restarts that dumper only, and a stop reaches every one.
class RecordSwitchFailedWriteTest : public ::testing::TestWithParam<RecordResultPolicy> {};

TEST_P(RecordSwitchFailedWriteTest, AFailedRecordingIsNotRecordingAndTheNextStartRestartsIt) {
  RecordSwitch recorder("Test", GetParam(), {nullptr, nullptr});
  FailingFacade full;
  FailingFacade other;
  recorder.AddFacade(&full);
  recorder.AddFacade(&other);

  recorder.onRecordCommand(1);
  EXPECT_TRUE(recorder.is_recording());
  full.failed = true;  // its disk filled up
  EXPECT_FALSE(recorder.is_recording());

  recorder.onRecordCommand(1);
  EXPECT_EQ(full.starts, 2);
  EXPECT_EQ(other.starts, 1) << "a dumper that still records is left alone";
  EXPECT_TRUE(recorder.is_recording());

  full.failed = true;
  recorder.onRecordCommand(0);
  EXPECT_EQ(full.stops, 1);
  EXPECT_EQ(other.stops, 1);
  EXPECT_FALSE(recorder.is_recording());
}

INSTANTIATE_TEST_SUITE_P(Policies, RecordSwitchFailedWriteTest,
                         ::testing::Values(RecordResultPolicy::kIgnoreResults, RecordResultPolicy::kTestResults),
                         [](const ::testing::TestParamInfo<RecordResultPolicy>& info) {
                           return info.param == RecordResultPolicy::kIgnoreResults ? std::string("IgnoreResults")
                                                                                   : std::string("TestResults");
                         });

}  // namespace
}  // namespace ros_ad
}  // namespace orvanta
