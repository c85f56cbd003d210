// Localization messages into a querier: the status word table, the order of
// the odometry values, and a repeated time stamp.
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "groundwork/testing/log_capture.h"
#include "localization_intake.h"

namespace orvanta {
namespace ros_ad {
namespace {

using Querier = common::LocalizationQuerier<false>;

// Feeds hand-built messages to FeedLocalization and reads back with LatestInfo what the querier
// kept. The time under test travels in time_ns, the text becomes a status word, and the odometry
// values go by position into the record. The querier has to be initialised before a feed can
// succeed, and a log capture has to exist before the feed whose lines it checks.
ad_localization_msgs::NavStateInfo Message(std::uint64_t time_ns, const std::string& status, double first = 0.0) {
  ad_localization_msgs::NavStateInfo msg;
  msg.time_ns = time_ns;
  msg.status = status;
  // Value 0 ends up in position[0], so this number shows which message a stored pose came from.
  msg.odometry[0] = first;
  return msg;
}

struct StatusCase {
  const char* text;
  std::uint32_t word;
};

class LocalizationStatusTest : public ::testing::TestWithParam<StatusCase> {};

// Each text is checked twice: through the conversion alone, then through a feed and a read from
// the querier, so a word lost on the way to storage fails too.
TEST_P(LocalizationStatusTest, TextBecomesTheStoredStatusWord) {
  const StatusCase& c = GetParam();
  EXPECT_EQ(LocalizationStatusWord(c.text).status, c.word);

  Querier querier;
  ASSERT_EQ(querier.Init(Querier::DIRECT, 60), AD_STATUS_SUCCESS);
  testing::LogCapture capture;
  ASSERT_EQ(FeedLocalization(&querier, Message(5000000000ull, c.text)), AD_STATUS_SUCCESS);
  OdometryInfo odometry;
  LMSFStatus stored;
  std::uint64_t stamp = 0;
  ASSERT_EQ(querier.LatestInfo(&odometry, nullptr, &stamp, &stored), AD_STATUS_SUCCESS);
  EXPECT_EQ(stored.status, c.word);
  // The header stamp is left at zero here, so this value can only have come from time_ns.
  EXPECT_EQ(stamp, 5000000000ull);
  // Only a good localization is announced.
  EXPECT_EQ(capture.Contains("[LidarWrapper] Localization info status is good! "), c.word == 4);
  EXPECT_TRUE(capture.Contains("[LidarWrapper] Localization info timestamp 5000000000"));
}

// The match is exact: "good" in lower case and "GOOD " with a trailing blank give 0, as the empty
// and the unlisted text do.
INSTANTIATE_TEST_SUITE_P(Table, LocalizationStatusTest,
                         ::testing::Values(StatusCase{"GOOD", 4}, StatusCase{"CONVERGING", 1},
                                           StatusCase{"UNSTABLE", 2}, StatusCase{"OK", 3}, StatusCase{"good", 0},
                                           StatusCase{"GOOD ", 0}, StatusCase{"", 0}, StatusCase{"LOST", 0}),
                         [](const ::testing::TestParamInfo<StatusCase>& info) {
                           std::string name = std::string("Text_") + info.param.text;
                           for (char& ch : name) {
                             // The test library accepts only letters, digits and underscores in
                             // these names; the cast keeps std::isalnum defined for negative char
                             // values.
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           // Names must also be unique, which the index ensures: "GOOD" gives
                           // Text_GOOD_0 and "GOOD " gives Text_GOOD__5.
                           return name + "_" + std::to_string(info.index);
                         });

TEST(LocalizationIntakeTest, ThirtyValuesFillTheRecordInOrderAndTheHeadingStaysZero) {
  ad_localization_msgs::NavStateInfo msg;
  // Counting from 1 keeps every value distinct from a slot that was left at zero.
  for (std::size_t i = 0; i < msg.odometry.size(); ++i) msg.odometry[i] = static_cast<double>(i + 1);
  const OdometryInfo o = OdometryFromNavState(msg);
  const double* parts[10] = {o.position, o.vector_1, o.vector_2, o.attitude, o.vector_4,
                             o.velocity, o.vector_6, o.vector_7, o.vector_8, o.angular_speed};
  // Value i belongs in group i / 3 at place i % 3: i = 11 is parts[3][2], the attitude's last
  // element, and holds 12.
  for (int i = 0; i < 30; ++i) EXPECT_EQ(parts[i / 3][i % 3], i + 1) << i;
  EXPECT_EQ(o.position[0], 1.0);
  EXPECT_EQ(o.attitude[2], 12.0);       // yaw is value 11
  EXPECT_EQ(o.velocity[0], 16.0);       // value 15
  EXPECT_EQ(o.angular_speed[2], 30.0);  // value 29
  EXPECT_EQ(o.heading, 0.0);
}

TEST(LocalizationIntakeTest, ARepeatedTimeIsOnePoseWhateverTheHeaderSays) {
  Querier querier;
  ASSERT_EQ(querier.Init(Querier::DIRECT, 60), AD_STATUS_SUCCESS);
  ad_localization_msgs::NavStateInfo first = Message(7000000000ull, "GOOD", 1.5);
  first.header.stamp = ros::Time(1, 0);
  // Status, pose and header time all differ from the first message; only time_ns is the same.
  ad_localization_msgs::NavStateInfo again = Message(7000000000ull, "OK", 99.0);
  again.header.stamp = ros::Time(2, 0);
  EXPECT_EQ(FeedLocalization(&querier, first), AD_STATUS_SUCCESS);
  // The querier ignores the repeat; the node does not count it as a failure.
  testing::LogCapture capture;
  EXPECT_EQ(FeedLocalization(&querier, again), AD_STATUS_SUCCESS);
  EXPECT_FALSE(capture.Contains("Error setting localization info."));

  OdometryInfo odometry;
  LMSFStatus status;
  std::uint64_t stamp = 0;
  ASSERT_EQ(querier.LatestInfo(&odometry, nullptr, &stamp, &status), AD_STATUS_SUCCESS);
  EXPECT_EQ(stamp, 7000000000ull);
  // The first message wins: 1.5 and the word for GOOD remain, not 99.0 and the 3 of OK.
  EXPECT_EQ(odometry.position[0], 1.5);
  EXPECT_EQ(status.status, 4u);
}

TEST(LocalizationIntakeTest, AFailedUpdateIsLoggedAndTheNextMessageIsHandled) {
  Querier querier;  // not initialised: the update fails
  testing::LogCapture capture;
  EXPECT_NE(FeedLocalization(&querier, Message(1000, "OK")), AD_STATUS_SUCCESS);
  EXPECT_TRUE(capture.Contains("[LidarWrapper] Error setting localization info."));
  // The same querier is initialised after the failure, so the failed feed must leave it usable.
  ASSERT_EQ(querier.Init(Querier::DIRECT, 60), AD_STATUS_SUCCESS);
  EXPECT_EQ(FeedLocalization(&querier, Message(2000, "OK")), AD_STATUS_SUCCESS);
}

}  // namespace
}  // namespace ros_ad
}  // namespace orvanta
