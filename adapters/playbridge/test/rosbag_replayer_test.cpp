// The bag replayer against a real ROS master on loopback, with bags written
// by the test. Each message is released by stepping the set time to its
// stamp, so the order of arrival is the order of publishing.
#include "playbridge/rosbag_replayer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <iterator>

#include "bag_testing.h"
#include "groundwork/testing/log_capture.h"
#include "groundwork/testing/temp_dir.h"
#include "replayer/bag_list.h"
#include "ros_common/testing/ros_master.h"

namespace orvanta {
namespace ros_ad {
namespace {

using bag_testing::BagMessage;
using bag_testing::Collector;
using bag_testing::kSec;
using bag_testing::UniqueTopic;
using bag_testing::WriteBag;
using ros_testing::WaitFor;

constexpr double kBound = 60.0;  // hang guard only
// Base stamp of the bags below. It is well above zero, so an expression such as kT0 + 2 * kSec - 1
// stays a plain stamp one nanosecond before a message.
constexpr std::uint64_t kT0 = 1000 * kSec;

// ---------------------------------------------------------------- bag lists

struct SplitCase {
  std::string list;
  std::vector<std::string> pieces;
};

class SplitHashListTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitHashListTest, Pieces) { EXPECT_EQ(SplitHashList(GetParam().list), GetParam().pieces); }

// A trailing hash closes the last piece and adds none, so "a#" gives just "a" and "#" gives one
// empty piece. A leading or doubled hash does leave an empty piece: "a##b" gives "a", "" and "b".
INSTANTIATE_TEST_SUITE_P(Lists, SplitHashListTest,
                         ::testing::Values(SplitCase{"", {}}, SplitCase{"a", {"a"}}, SplitCase{"a#b", {"a", "b"}},
                                           SplitCase{"a#", {"a"}}, SplitCase{"#a", {"", "a"}},
                                           SplitCase{"a##b", {"a", "", "b"}}, SplitCase{"#", {""}}));

// ------------------------------------------------------------- with a master

class RosbagReplayerTest : public ::testing::Test {
 protected:
  // A failed ASSERT here skips the test body, but gtest still calls TearDown, which is why
  // TearDown checks spinner_ for null.
  void SetUp() override {
    ASSERT_TRUE(ros_testing::InitTestNode("rosbag_replayer_test")) << "no ROS master from the fixture";
    nh_ = std::make_unique<ros::NodeHandle>();
    // One spinner thread delivers the callbacks one after another, so the collector sees messages
    // in their order of arrival while the test thread waits.
    spinner_ = std::make_unique<ros::AsyncSpinner>(1);
    spinner_->start();
    a_ = UniqueTopic("a");
    b_ = UniqueTopic("b");
  }
  // The spinner stops first, so no callback runs while the collector is destroyed. The
  // subscriptions then go before the node handle they were made from, and ROS shuts down last.
  void TearDown() override {
    if (spinner_) spinner_->stop();
    collector_.reset();
    nh_.reset();
    ros::shutdown();
  }

  // Subscribes the topics once the replayer advertised them and waits until
  // every subscription is connected.
  void Listen(const std::vector<std::string>& topics) {
    collector_ = std::make_unique<Collector>();
    for (const auto& t : topics) collector_->Subscribe(*nh_, t);
    // Index i is the position in topics, because the subscriptions were made in that order. The
    // replayer has to exist before this call, otherwise the wait finds no publisher and runs to
    // the bound.
    for (std::size_t i = 0; i < topics.size(); ++i) {
      ASSERT_TRUE(WaitFor([&] { return collector_->Publishers(i) > 0; }, kBound)) << topics[i];
    }
  }

  // Sets the time to each stamp in turn and waits for one more message each.
  void StepThrough(RosbagReplayer& replayer, const std::vector<std::uint64_t>& stamps) {
    // Counting starts from what has already arrived, so a test can call this again later. With 1
    // message in and two stamps, it waits for 2 and then for 3.
    std::size_t expected = collector_->Count();
    for (const std::uint64_t stamp : stamps) {
      replayer.SetTime(stamp);
      ++expected;
      // A stamp must belong to a message that is really played on a subscribed topic. For a
      // skipped or unselected message the count stays short and the wait fails at the bound.
      ASSERT_TRUE(WaitFor([&] { return collector_->Count() >= expected; }, kBound)) << "stamp " << stamp;
    }
  }

  std::string a_, b_;
  orvanta::testing::TempDir dir_{"rosbag_replayer"};
  std::unique_ptr<ros::NodeHandle> nh_;
  std::unique_ptr<ros::AsyncSpinner> spinner_;
  std::unique_ptr<Collector> collector_;
};

// The stamps alternate between the two bags, so only a merge by time gives a1, b2, a3, a4, b5.
// Playing the bags one after the other would send nothing new at the second step, and StepThrough
// would fail there.
TEST_F(RosbagReplayerTest, TwoBagsJoinedByHashPlayMergedInTimeOrder) {
  const std::string first = dir_.File("first.bag");
  const std::string second = dir_.File("second.bag");
  WriteBag(first, {{a_, kT0 + 1 * kSec, "a1"}, {a_, kT0 + 3 * kSec, "a3"}, {b_, kT0 + 5 * kSec, "b5"}});
  WriteBag(second, {{b_, kT0 + 2 * kSec, "b2", "/other"}, {a_, kT0 + 4 * kSec, "a4", "/other"}});

  // Bags and topics are both passed as hash-joined lists. The last argument is the start offset in
  // seconds, here none.
  RosbagReplayer replayer(first + "#" + second, a_ + "#" + b_, 0);
  Listen({a_, b_});
  ASSERT_EQ(replayer.Start(), AD_STATUS_SUCCESS);
  StepThrough(replayer, {kT0 + 1 * kSec, kT0 + 2 * kSec, kT0 + 3 * kSec, kT0 + 4 * kSec, kT0 + 5 * kSec});
  EXPECT_EQ(collector_->Data(), (std::vector<std::string>{"a1", "b2", "a3", "a4", "b5"}));
  EXPECT_EQ(replayer.Stop(), AD_STATUS_SUCCESS);
}

// The list "one.bag#" splits into a single piece, so the hash at the end must not be taken for a
// second bag with an empty path.
TEST_F(RosbagReplayerTest, TrailingHashPlaysTheOneBagAndEmptyTopicListPlaysEveryTopic) {
  const std::string bag = dir_.File("one.bag");
  WriteBag(bag, {{a_, kT0, "a0"}, {b_, kT0 + kSec, "b1"}});

  RosbagReplayer replayer(bag + "#", "", 0);
  Listen({a_, b_});
  ASSERT_EQ(replayer.Start(), AD_STATUS_SUCCESS);
  StepThrough(replayer, {kT0, kT0 + kSec});
  EXPECT_EQ(collector_->Data(), (std::vector<std::string>{"a0", "b1"}));
}

// The steps leave out the stamp of b1, since no message of a_ carries it and StepThrough would
// wait for one in vain.
TEST_F(RosbagReplayerTest, TopicListSelectsTopics) {
  const std::string bag = dir_.File("one.bag");
  WriteBag(bag, {{a_, kT0, "a0"}, {b_, kT0 + kSec, "b1"}, {a_, kT0 + 2 * kSec, "a2"}});

  RosbagReplayer replayer(bag, a_, 0);
  Listen({a_});
  ASSERT_EQ(replayer.Start(), AD_STATUS_SUCCESS);
  StepThrough(replayer, {kT0, kT0 + 2 * kSec});
  EXPECT_EQ(collector_->Data(), (std::vector<std::string>{"a0", "a2"}));
}

// The offset counts from the earliest stamp of both bags together, kT0, so the cut is at kT0 + 10
// s. That drops a0, a5 and the message 1 ns before the cut, and keeps a10, which lies exactly on
// it. Counted from the first bag's own start at 5 s, the cut would be at 15 s and drop a10 and a12
// too.
TEST_F(RosbagReplayerTest, StartOffsetSkipsTheFirstSecondsOfAllBags) {
  const std::string first = dir_.File("first.bag");
  const std::string second = dir_.File("second.bag");
  // The earliest message of all bags is in the second bag.
  WriteBag(first, {{a_, kT0 + 5 * kSec, "a5"}, {a_, kT0 + 10 * kSec, "a10"}, {a_, kT0 + 12 * kSec, "a12"}});
  WriteBag(second, {{a_, kT0, "a0", "/other"}, {a_, kT0 + 10 * kSec - 1, "a10-1ns", "/other"}});

  RosbagReplayer replayer(first + "#" + second, "", 10);
  Listen({a_});
  ASSERT_EQ(replayer.Start(), AD_STATUS_SUCCESS);
  StepThrough(replayer, {kT0 + 10 * kSec, kT0 + 12 * kSec});
  EXPECT_EQ(collector_->Data(), (std::vector<std::string>{"a10", "a12"}));
}

// A message goes out once the set time is equal to or past its stamp. The set times 1 s, 2 s - 1
// ns, 2 s and 10 s after kT0 therefore give running counts of 1, 1, 2 and 3.
TEST_F(RosbagReplayerTest, MessagesUpToTheSetTimeGoOutAndLaterOnesWait) {
  const std::string bag = dir_.File("one.bag");
  WriteBag(bag, {{a_, kT0, "first"}, {a_, kT0 + 2 * kSec, "second"}, {a_, kT0 + 3 * kSec, "third"}});

  RosbagReplayer replayer(bag, "", 0);
  Listen({a_});
  ASSERT_EQ(replayer.Start(), AD_STATUS_SUCCESS);
  // A time past the first message releases it at once.
  replayer.SetTime(kT0 + kSec);
  ASSERT_TRUE(WaitFor([&] { return collector_->Count() >= 1; }, kBound));
  // 1 ns short of the second message: it waits. (Nothing may arrive however
  // long this takes, so the check cannot fail on a slow machine.)
  replayer.SetTime(kT0 + 2 * kSec - 1);
  ros::WallDuration(0.3).sleep();
  EXPECT_EQ(collector_->Count(), 1u);
  // Reaching it exactly releases it; a time past both releases the rest.
  replayer.SetTime(kT0 + 2 * kSec);
  ASSERT_TRUE(WaitFor([&] { return collector_->Count() >= 2; }, kBound));
  replayer.SetTime(kT0 + 10 * kSec);
  ASSERT_TRUE(WaitFor([&] { return collector_->Count() >= 3; }, kBound));
  EXPECT_EQ(collector_->Data(), (std::vector<std::string>{"first", "second", "third"}));
}

// No time is set here, so the player thread has nothing to release and sits waiting for kT0. Stop
// has to wake it from that wait and not depend on the time moving on.
TEST_F(RosbagReplayerTest, StopEndsAWaitForTime) {
  const std::string bag = dir_.File("one.bag");
  WriteBag(bag, {{a_, kT0, "never"}});

  RosbagReplayer replayer(bag, "", 0);
  ASSERT_EQ(replayer.Start(), AD_STATUS_SUCCESS);
  EXPECT_EQ(replayer.Start(), AD_STATUS_INTERNAL_ERROR) << "a second start while playing";
  // Stop runs on a thread of its own so that the test can put a bound on how long it takes to
  // return.
  auto stopped = std::async(std::launch::async, [&] { return replayer.Stop(); });
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(stopped.get(), AD_STATUS_SUCCESS);
  EXPECT_EQ(replayer.Stop(), AD_STATUS_SUCCESS) << "stopping twice";
}

TEST_F(RosbagReplayerTest, DestroyingAWaitingReplayerEndsItsThread) {
  const std::string bag = dir_.File("one.bag");
  WriteBag(bag, {{a_, kT0, "never"}});
  // The replayer is local to the task, so its destructor runs straight after Start, without a
  // Stop. The future becomes ready only when that destructor has returned, so a ready future shows
  // that it did not hang on the waiting player.
  auto done = std::async(std::launch::async, [&] {
    RosbagReplayer replayer(bag, "", 0);
    return replayer.Start();
  });
  ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(done.get(), AD_STATUS_SUCCESS);
}

// A latched ROS publisher keeps its last message and hands it to a new subscriber. The late
// collector joins after both messages of a_ went out and so gets "latest" but not "old". The
// replayer is still in scope then, which keeps its publisher alive.
TEST_F(RosbagReplayerTest, LatchedConnectionReachesALateSubscriber) {
  const std::string bag = dir_.File("latched.bag");
  WriteBag(bag, {{a_, kT0, "old", "/map_server", true},
                 {a_, kT0 + kSec, "latest", "/map_server", true},
                 {b_, kT0 + 2 * kSec, "plain"}});

  RosbagReplayer replayer(bag, "", 0);
  Listen({a_, b_});
  ASSERT_EQ(replayer.Start(), AD_STATUS_SUCCESS);
  StepThrough(replayer, {kT0, kT0 + kSec, kT0 + 2 * kSec});
  const auto early = collector_->All();
  ASSERT_EQ(early.size(), 3u);
  // The first arrival came over the connection written as latched and the third over the plain
  // one, so the flag follows the bag's connection and is not one setting for the whole replay.
  EXPECT_EQ(early[0].latching, "1");
  EXPECT_EQ(early[2].latching, "0");

  Collector late;
  late.Subscribe(*nh_, a_);
  ASSERT_TRUE(WaitFor([&] { return late.Count() >= 1; }, kBound));
  EXPECT_EQ(late.Data(), std::vector<std::string>{"latest"});
}

TEST_F(RosbagReplayerTest, ReplayerFinishedCanStartAgainFromTheFirstMessage) {
  const std::string bag = dir_.File("one.bag");
  WriteBag(bag, {{a_, kT0, "only"}});

  RosbagReplayer replayer(bag, "", 0);
  Listen({a_});
  // The time is set before Start and stays in force, so the message is due as soon as playing
  // begins. The second start relies on the same set time, as SetTime is not called again.
  replayer.SetTime(kT0);
  ASSERT_EQ(replayer.Start(), AD_STATUS_SUCCESS);
  ASSERT_TRUE(WaitFor([&] { return collector_->Count() >= 1; }, kBound));
  // The player thread clears its running flag after the last message; a
  // start is refused until then.
  ASSERT_TRUE(WaitFor([&] { return replayer.Start() == AD_STATUS_SUCCESS; }, kBound));
  // The count runs on over both rounds, so 2 means the single message was played a second time
  // from the beginning.
  ASSERT_TRUE(WaitFor([&] { return collector_->Count() >= 2; }, kBound));
  EXPECT_EQ(collector_->Data(), (std::vector<std::string>{"only", "only"}));
}

// ------------------------------------------------------------ not ready

struct NotReadyCase {
  // Becomes the test's name suffix, so it may hold only letters, digits and underscores and must
  // differ between the cases.
  const char* name;
  // Builds the bag list from the temp directory and the path of the good bag. It is a function
  // because both are known only when the test runs, after the parameters were made.
  std::function<std::string(const orvanta::testing::TempDir&, const std::string&)> bags;
  std::string topics;    // "@" stands for a topic of the good bag
  std::string log_line;  // empty: no line expected
  int offset = 0;
};
// gtest calls this to print the parameter in its messages, instead of dumping the struct's bytes.
void PrintTo(const NotReadyCase& c, std::ostream* out) { *out << c.name; }

// Zeroes the index position in a bag's file header, as a bag whose writer
// never closed it looks.
void Unindex(const std::string& path) {
  // Opening for both reading and writing keeps the contents, where writing alone would truncate
  // the bag.
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const auto at = bytes.find("index_pos=");
  ASSERT_NE(at, std::string::npos);
  // The name with its equals sign is 10 characters long, so at + 10 is the first byte of the
  // value. Its 8 bytes are overwritten in place, which leaves the length of the bag and the
  // position of everything after it unchanged.
  file.seekp(static_cast<std::streamoff>(at + 10));
  const char zeros[8] = {};
  file.write(zeros, sizeof(zeros));
}

class RosbagReplayerNotReadyTest : public RosbagReplayerTest, public ::testing::WithParamInterface<NotReadyCase> {};

// The constructor is expected to log a problem and swallow it, leaving an object whose Start
// reports the missing init and whose Stop still succeeds. All four bags are prepared for every
// case, and the case picks the ones it names.
TEST_P(RosbagReplayerNotReadyTest, StartReportsNoInitAndNothingThrows) {
  const std::string good = dir_.File("good.bag");
  WriteBag(good, {{a_, kT0, "a0"}, {a_, kT0 + kSec, "a1"}});
  WriteBag(dir_.File("empty.bag"), {});
  WriteBag(dir_.File("unindexed.bag"), {{a_, kT0, "a0"}});
  Unindex(dir_.File("unindexed.bag"));
  std::string topics = GetParam().topics;
  if (topics == "@") topics = a_;

  // Capturing begins after the bags are written, so the count of zero expected for a case without
  // a log line covers the replayer's constructor only.
  orvanta::testing::LogCapture capture;
  std::unique_ptr<RosbagReplayer> replayer;
  ASSERT_NO_THROW(replayer = std::make_unique<RosbagReplayer>(GetParam().bags(dir_, good), topics, GetParam().offset));
  if (GetParam().log_line.empty()) {
    EXPECT_EQ(capture.Count(), 0u);
  } else {
    EXPECT_TRUE(capture.Contains("[REC_REPLAYER] ")) << capture.Count() << " lines";
    EXPECT_TRUE(capture.Contains(GetParam().log_line)) << capture.Count() << " lines";
  }
  EXPECT_EQ(replayer->Start(), AD_STATUS_NO_INIT_ERROR);
  EXPECT_TRUE(capture.Contains("no init error"));
  EXPECT_EQ(replayer->Stop(), AD_STATUS_SUCCESS);
}

using Dir = const orvanta::testing::TempDir&;
// An empty list has no pieces and logs nothing, while "good##good" has an empty middle piece and
// is reported. The good bag ends 1 s after its first message, so an offset of 2 leaves nothing to
// play. In MissingFile one absent bag makes the whole replayer unready although the other bag is
// good.
INSTANTIATE_TEST_SUITE_P(
    Cases, RosbagReplayerNotReadyTest,
    ::testing::Values(
        NotReadyCase{"NoPath", [](Dir, const std::string&) { return std::string(); }, "", ""},
        NotReadyCase{"UnknownTopic", [](Dir, const std::string& good) { return good; }, "/no/such/topic",
                     "No messages to play on specified topics."},
        NotReadyCase{"OffsetPastTheLastMessage", [](Dir, const std::string& good) { return good + "#"; }, "@",
                     "No messages to play on specified topics.", 2},
        NotReadyCase{"BagWithoutMessages", [](Dir d, const std::string&) { return d.File("empty.bag"); }, "",
                     "No messages to play on specified topics."},
        NotReadyCase{"MissingFile", [](Dir d, const std::string& good) { return good + "#" + d.File("nope.bag"); },
                     "", "cannot be opened"},
        NotReadyCase{"Unindexed", [](Dir d, const std::string&) { return d.File("unindexed.bag"); }, "",
                     "is unindexed.  Run rosbag reindex."},
        NotReadyCase{"EmptyPiece", [](Dir, const std::string& good) { return good + "##" + good; }, "",
                     "Empty bag file path"}),
    [](const ::testing::TestParamInfo<NotReadyCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ros_ad
}  // namespace orvanta
