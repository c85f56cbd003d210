// The localization querier: writer, window, single-time and batch queries.
#include "common/service_querier/localization_querier.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "common/utils/shared_memory.h"
#include "devhub/testing/shm.h"
#include "groundwork/testing/log_capture.h"

namespace orvanta {
namespace common {
namespace {

using orvanta::testing::LogCapture;
using orvanta::testing::ShmEntries;
using orvanta::testing::ShmExists;
using orvanta::testing::ShmToken;
using orvanta::testing::UniqueName;
using SharedQuerier = LocalizationQuerier<true>;
using LocalQuerier = LocalizationQuerier<false>;

// Stamps count nanoseconds, and this is one millisecond in that unit.
constexpr std::uint64_t kMs = 1000000ULL;
constexpr std::uint64_t kStart = 1700000000000000000ULL;  // a realistic epoch stamp

/// Odometry of steady motion at stamp t: 10 m/s along x, yaw 0.2.
OdometryInfo Odometry(std::uint64_t t) {
  OdometryInfo o;
  // Elapsed nanoseconds become seconds: a stamp 190 ms after kStart gives x = 1.9.
  o.position[0] = 10.0 * static_cast<double>(t - kStart) * 1e-9;
  o.attitude[2] = 0.2;
  // The integer division gives whole milliseconds, so the record at 190 ms carries 190. This does
  // not match the 10 m/s of the positions, which lets a test tell a stored rate from one derived
  // from poses.
  o.velocity[0] = static_cast<double>((t - kStart) / kMs);  // identifies the record
  o.angular_speed[2] = -o.velocity[0];
  o.vector_1[1] = 1.5;
  o.vector_2[0] = 9.0;  // not carried into the window
  o.heading = 9.0;      // not carried either
  return o;
}

/// A querier over a uniquely named shared window, with a read-only view of
/// the window for checking its bytes.
class WindowTest : public orvanta::testing::ShmTest {
 protected:
  void SetUp() override {
    name_ = UniqueName("loc");
    querier_ = std::make_unique<SharedQuerier>();
    ASSERT_EQ(querier_->Init(name_, SharedQuerier::DIRECT, 60), AD_STATUS_SUCCESS);
    // Attaches to the object that Init has just set up under the same name, so the tests can
    // compare what is stored with what the queries return.
    view_ = std::make_unique<ecl::SharedMemory<LocalizationInfo>>(name_, O_RDWR);
    ASSERT_NE(view_->data(), nullptr);
  }
  void TearDown() override {
    // View and querier are released before the base class tears down, so neither outlives the
    // fixture's own cleanup.
    view_.reset();
    querier_.reset();
    ShmTest::TearDown();
  }
  const LocalizationInfo& window() const { return *view_->data(); }
  // Feeds count records from first onwards, so 20 records 10 ms apart end 190 ms after the first.
  // A failed ASSERT in here leaves this helper but not the test that called it.
  void Feed(std::uint64_t first, std::size_t count, std::uint64_t step) {
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint64_t t = first + i * step;
      ASSERT_EQ(querier_->UpdateLocalizationInfo(t, Odometry(t), LMSFStatus{4}), AD_STATUS_SUCCESS);
    }
  }
  std::string name_;
  std::unique_ptr<SharedQuerier> querier_;
  std::unique_ptr<ecl::SharedMemory<LocalizationInfo>> view_;
};

TEST(LocalizationRecordsTest, DefaultWindowIsAllZero) {
  auto window = std::make_unique<LocalizationInfo>();
  const auto* bytes = reinterpret_cast<const unsigned char*>(window.get());
  std::size_t nonzero = 0;
  // Counts raw bytes instead of comparing fields, so padding and reserved space must be zero too.
  for (std::size_t i = 0; i < sizeof(LocalizationInfo); ++i) nonzero += bytes[i] != 0;
  EXPECT_EQ(nonzero, 0u);
  // Fixes the layout that processes share. Poses start at byte 272 and take 64 bytes each, so 1000
  // of them end at 64272; the 24000 bytes up to 88272 leave 24 bytes for each of 1000 records
  // before the angular speeds begin.
  EXPECT_EQ(reinterpret_cast<const unsigned char*>(&window->poses[999]) - bytes, 272 + 64 * 999);
  EXPECT_EQ(reinterpret_cast<const unsigned char*>(&window->angular_speed[999]) - bytes, 88272 + 24 * 999);
}

TEST(LocalizationQuerierTest, EverythingWaitsForInit) {
  LocalQuerier querier;
  EXPECT_FALSE(querier.IsInited());
  OdometryInfo odometry;
  std::uint64_t stamp = 0;
  Eigen::Matrix4d m4;
  Eigen::Matrix3d m3;
  std::vector<CarPoseExt> poses;
  std::vector<VelocityExt> velocities;
  std::vector<AngularSpeedExt> speeds;
  std::vector<Trans2DExt> t2;
  std::vector<Trans3DExt> t3;
  // The init check comes before the argument checks. Null outputs, empty lists and a rate of 0 are
  // passed on purpose: on an initialised querier several of these calls return a null pointer or
  // invalid argument error instead.
  EXPECT_EQ(querier.UpdateLocalizationInfo(1, odometry, LMSFStatus{}), AD_STATUS_NO_INIT_ERROR);
  EXPECT_EQ(querier.LatestInfo(nullptr, nullptr, nullptr, nullptr), AD_STATUS_NO_INIT_ERROR);
  EXPECT_EQ(querier.PredictLatestInfo(nullptr, &stamp, nullptr, 0), AD_STATUS_NO_INIT_ERROR);
  EXPECT_EQ(querier.Warp3D(1, 2, nullptr), AD_STATUS_NO_INIT_ERROR);
  EXPECT_EQ(querier.Warp2D(1, 2, &m3), AD_STATUS_NO_INIT_ERROR);
  EXPECT_EQ(querier.VelocityQuery({}, &velocities), AD_STATUS_NO_INIT_ERROR);
  EXPECT_EQ(querier.AnguarSpeedQuery({1}, &speeds), AD_STATUS_NO_INIT_ERROR);
  EXPECT_EQ(querier.CarPoseDataList({}, nullptr), AD_STATUS_NO_INIT_ERROR);
  EXPECT_EQ(querier.Warp2DMP(1, {1}, &t2), AD_STATUS_NO_INIT_ERROR);
  EXPECT_EQ(querier.Warp3DMP(1, {1}, &t3), AD_STATUS_NO_INIT_ERROR);
  (void)m4;
}

TEST(LocalizationQuerierTest, ProcessWideObjectsAndSecondInit) {
  ASSERT_NE(g_localization_querier, nullptr);
  EXPECT_EQ(g_localization_querier, LocalQuerier::Instance());
  EXPECT_EQ(g_localization_querier_ipc, SharedQuerier::Instance());
  LocalQuerier querier;
  ASSERT_EQ(querier.Init(LocalQuerier::DIRECT, 60), AD_STATUS_SUCCESS);
  LogCapture capture;
  // A second Init reports success but changes nothing, so a caller cannot learn from the status
  // that its mode was ignored.
  EXPECT_EQ(querier.Init(LocalQuerier::SNAPSHOT, 60), AD_STATUS_SUCCESS);
  EXPECT_TRUE(capture.Contains("[LocalizationQuerier] Had inited"));
  // Still DIRECT: a query writes the timing line.
  std::vector<CarPoseExt> out;
  capture.Clear();
  // The window is still empty, yet the batch query succeeds because failures are marked per stamp.
  // What matters here is the timing line, which a SNAPSHOT query does not write.
  EXPECT_EQ(querier.CarPoseDataList({1}, &out), AD_STATUS_SUCCESS);
  EXPECT_TRUE(capture.Contains("[READ] read shared memory us: "));
}

TEST(LocalizationQuerierTest, InitFailsOnAWindowItCannotHave) {
  SharedQuerier querier;
  LogCapture capture;
  // The name contains a path step, so no shared object can be made from it. The querier must then
  // stay uninitialised and keep refusing queries.
  EXPECT_EQ(querier.Init("../escape", SharedQuerier::DIRECT, 60), AD_STATUS_LOCALIZATION_ERROR);
  EXPECT_TRUE(capture.Contains("[LocalizationQuerier] Failed to create localization_shared_memory_!"));
  EXPECT_FALSE(querier.IsInited());
  OdometryInfo odometry;
  EXPECT_EQ(querier.LatestInfo(&odometry, nullptr, nullptr, nullptr), AD_STATUS_NO_INIT_ERROR);
}

TEST_F(WindowTest, FirstUpdateAndDuplicateStamp) {
  const std::uint64_t s = kStart;
  Feed(s, 1, 0);
  EXPECT_EQ(window().valid_len, 1u);
  EXPECT_EQ(window().timestamp, s);
  EXPECT_EQ(window().poses[0].timestamp, s);
  EXPECT_EQ(window().status.status, 4u);
  EXPECT_EQ(window().odometry.vector_1[1], 1.5);
  // The input had 9.0 here and in heading; zeros show that the update copies selected fields and
  // not the whole record.
  EXPECT_EQ(window().odometry.vector_2[0], 0.0);
  EXPECT_EQ(window().odometry.heading, 0.0);
  EXPECT_EQ(window().reserved, 0u);

  // The whole window is saved byte for byte, so the comparison below catches a change to any
  // field, the header included.
  std::vector<unsigned char> before(sizeof(LocalizationInfo));
  std::memcpy(before.data(), &window(), before.size());
  LogCapture capture;
  // Position and status differ from the stored record, so a repeated stamp that still got written
  // would alter the bytes.
  OdometryInfo other = Odometry(s);
  other.position[0] = 123.0;
  EXPECT_EQ(querier_->UpdateLocalizationInfo(s, other, LMSFStatus{1}), AD_STATUS_SUCCESS);
  EXPECT_TRUE(capture.Contains("[UpdateLocalizationInfo] Timestamp already received " + std::to_string(s)));
  EXPECT_EQ(std::memcmp(before.data(), &window(), before.size()), 0);
}

// 15 s at 100 Hz: the window keeps the newest 1000 poses, the oldest of them
// 9.99 s before the newest, each with the rates of its own record.
TEST_F(WindowTest, WindowKeepsNewestThousandOfTenSecondHistory) {
  // The stamps run from 0 to 14990 ms after kStart. Index 0 holds the newest and index 999 the one
  // 999 steps of 10 ms before it, which is 9990 ms.
  Feed(kStart, 1500, 10 * kMs);
  const std::uint64_t newest = kStart + 1499 * 10 * kMs;
  ASSERT_EQ(window().valid_len, 1000u);
  EXPECT_EQ(window().poses[0].timestamp, newest);
  EXPECT_EQ(window().poses[999].timestamp, newest - 9990 * kMs);
  for (std::size_t i : {std::size_t{0}, std::size_t{1}, std::size_t{500}, std::size_t{999}}) {
    // The expected record is rebuilt from the stamp found in the pose slot. The check fails if
    // poses, velocities and angular speeds ever shift by different amounts when a new record
    // pushes the older ones down.
    const OdometryInfo o = Odometry(window().poses[i].timestamp);
    EXPECT_EQ(window().velocity[i][0], o.velocity[0]) << i;
    EXPECT_EQ(window().angular_speed[i][2], o.angular_speed[2]) << i;
    EXPECT_EQ(window().poses[i].position[0], o.position[0]) << i;
  }
  // Newest first and strictly descending, so two entries never share a stamp.
  for (std::size_t i = 1; i < 1000; ++i) ASSERT_GT(window().poses[i - 1].timestamp, window().poses[i].timestamp);

  // An update 20 s older than the newest changes only the header.
  std::vector<unsigned char> before(sizeof(LocalizationInfo));
  std::memcpy(before.data(), &window(), before.size());
  const std::uint64_t old = newest - 20000 * kMs;
  ASSERT_EQ(querier_->UpdateLocalizationInfo(old, Odometry(old), LMSFStatus{2}), AD_STATUS_SUCCESS);
  EXPECT_EQ(window().timestamp, old);
  EXPECT_EQ(window().status.status, 2u);
  // Everything from valid_len to the end must keep its bytes; the stamp and status checked above
  // lie before it.
  const std::size_t body = offsetof(LocalizationInfo, valid_len);
  EXPECT_EQ(std::memcmp(before.data() + body, reinterpret_cast<const unsigned char*>(&window()) + body,
                        before.size() - body),
            0);
}

TEST_F(WindowTest, LatestInfoOnEmptyAndFilledWindow) {
  OdometryInfo odometry;
  // The values -7, 42 and 99 are markers: an output that the call leaves alone still shows its
  // marker afterwards.
  odometry.position[0] = -7;
  Pose pose;
  pose.x = -7;
  std::uint64_t stamp = 42;
  LMSFStatus status{99};
  LogCapture capture;
  EXPECT_EQ(querier_->LatestInfo(&odometry, &pose, &stamp, &status), AD_STATUS_DATA_NO_UPDATE);
  // The repeated call gives the same status but must add no second log line, which the count below
  // checks.
  EXPECT_EQ(querier_->LatestInfo(&odometry, &pose, &stamp, &status), AD_STATUS_DATA_NO_UPDATE);
  EXPECT_EQ(status.status, 0u) << "status is written even for an empty window";
  EXPECT_EQ(odometry.position[0], -7);
  EXPECT_EQ(pose.x, -7);
  EXPECT_EQ(stamp, 42u);
  int empty_lines = 0;
  for (const auto& text : capture.Texts()) {
    if (text.find("window empty") != std::string::npos) ++empty_lines;
  }
  EXPECT_EQ(empty_lines, 1) << "rate-limited to one line per 2 s";
  EXPECT_TRUE(capture.Contains("[LocalizationQuerier_LatestInfo] 1 window empty"));
  // The odometry output is mandatory and its null check comes before the empty-window answer. The
  // other three outputs may be null, as the call after Feed shows.
  EXPECT_EQ(querier_->LatestInfo(nullptr, &pose, &stamp, &status), AD_STATUS_NULL_POINTER);

  Feed(kStart, 3, 10 * kMs);
  ASSERT_EQ(querier_->LatestInfo(&odometry, nullptr, nullptr, nullptr), AD_STATUS_SUCCESS);
  // The third record lies 20 ms after kStart, so its velocity marker is 20.
  EXPECT_EQ(odometry.velocity[0], 20.0);
  ASSERT_EQ(querier_->LatestInfo(&odometry, &pose, &stamp, &status), AD_STATUS_SUCCESS);
  EXPECT_EQ(stamp, kStart + 20 * kMs);
  EXPECT_EQ(pose.timestamp, stamp);
  EXPECT_NEAR(pose.yaw, 0.2, 1e-12);
  EXPECT_EQ(status.status, 4u);
}

TEST_F(WindowTest, PredictLatestInfoFollowsTheCallersRate) {
  OdometryInfo odometry;
  std::uint64_t stamp = 0;
  // The stamp is both input and output: it holds the caller's last stamp on entry and the stamp of
  // the returned pose on success.
  EXPECT_EQ(querier_->PredictLatestInfo(&odometry, &stamp, nullptr, 20), AD_STATUS_DATA_NO_UPDATE);
  Feed(kStart, 20, 10 * kMs);
  const std::uint64_t newest = kStart + 190 * kMs;
  Pose pose;
  // The step to the next pose is one second divided by the rate, so a rate of 0 has no step and is
  // refused.
  EXPECT_EQ(querier_->PredictLatestInfo(&odometry, &stamp, &pose, 0), AD_STATUS_INVALID_ARGUMENTS);
  EXPECT_EQ(querier_->PredictLatestInfo(&odometry, nullptr, &pose, 20), AD_STATUS_NULL_POINTER);

  LogCapture capture;
  // A stamp of 0 plus 50 ms lies far behind the window, so the caller is brought up to the newest
  // record instead of stepping on from 0.
  ASSERT_EQ(querier_->PredictLatestInfo(&odometry, &stamp, &pose, 20), AD_STATUS_SUCCESS);
  EXPECT_EQ(stamp, newest);
  EXPECT_TRUE(capture.Contains("[PreLatestInfo] Pose from latest window"));

  stamp = newest;
  // Rate 5 asks for a pose 200 ms past the newest record, which is too far to predict. The stamp
  // stays as it was, so the caller can try again from the same point.
  EXPECT_EQ(querier_->PredictLatestInfo(&odometry, &stamp, &pose, 5), AD_STATUS_DATA_NO_UPDATE);  // 0.2 s ahead
  EXPECT_EQ(stamp, newest);
  ASSERT_EQ(querier_->PredictLatestInfo(&odometry, &stamp, &pose, 20), AD_STATUS_SUCCESS);
  EXPECT_EQ(stamp, newest + 50 * kMs);
  EXPECT_EQ(pose.timestamp, newest + 50 * kMs);
  // The newest x is 1.9 and 50 ms at 10 m/s add 0.5. Using the stored velocity of 190 would give
  // 11.4 instead, so this also shows that the prediction follows the motion of the poses.
  EXPECT_NEAR(pose.x, 10.0 * 0.24, 1e-6);  // steady 10 m/s continued
  // The window does not keep the heading that was fed in, so this 0.2 has to come from the yaw of
  // the pose.
  EXPECT_NEAR(odometry.heading, 0.2, 1e-9);
  EXPECT_TRUE(capture.Contains("[PreLatestInfo] Pose from Prediction ahead window"));

  struct Case {
    std::uint64_t behind_ns;
    const char* expected;
  };
  // Rate 100 means a step of 10 ms. From 3 ms behind, the target is 7 ms past the newest record
  // and the newest pose is near enough; from 1 ms behind it is 9 ms past, and a prediction is
  // made.
  for (const Case& c : {Case{3 * kMs, "Pose from latest window"}, Case{1 * kMs, "Pose from Prediction ahead"}}) {
    capture.Clear();
    stamp = newest - c.behind_ns;
    ASSERT_EQ(querier_->PredictLatestInfo(&odometry, &stamp, &pose, 100), AD_STATUS_SUCCESS) << c.behind_ns;
    EXPECT_TRUE(capture.Contains(c.expected)) << c.behind_ns;
  }
}

TEST_F(WindowTest, SingleTimeTransformsAndRates) {
  Feed(kStart, 20, 10 * kMs);
  const std::uint64_t newest = kStart + 190 * kMs;
  Eigen::Matrix4d m4;
  // The stamp falls 157 ms after kStart, between the records at 150 and 160, so the pose is
  // interpolated. A transform from a stamp to itself must still come out as identity.
  ASSERT_EQ(querier_->Warp3D(newest - 33 * kMs, newest - 33 * kMs, &m4), AD_STATUS_SUCCESS);
  EXPECT_TRUE(m4.isApprox(Eigen::Matrix4d::Identity(), 1e-9));
  LogCapture capture;
  EXPECT_EQ(querier_->Warp3D(1, 2, nullptr), AD_STATUS_NULL_POINTER);
  EXPECT_TRUE(capture.Contains("[LocalizationQuerier] input nullptr"));
  Eigen::Matrix3d m3;
  EXPECT_EQ(querier_->Warp2D(newest + kMs * 500, newest, &m3), AD_STATUS_INVALID_ARGUMENTS);
  // The matrix was not initialised by the test, so the identity was written by the failed call.
  EXPECT_TRUE(m3.isIdentity());

  std::vector<VelocityExt> velocities(3);
  EXPECT_EQ(querier_->VelocityQuery({}, &velocities), AD_STATUS_INVALID_ARGUMENTS);
  // An empty request is refused before the output is touched, so the vector keeps its three old
  // entries.
  EXPECT_EQ(velocities.size(), 3u);
  // One stamp out of range does not fail the batch. The output gets one entry per requested stamp,
  // in the same order, and the caller must look at each valid flag.
  ASSERT_EQ(querier_->VelocityQuery({newest - 50 * kMs, newest + 1000 * kMs}, &velocities), AD_STATUS_SUCCESS);
  ASSERT_EQ(velocities.size(), 2u);
  EXPECT_EQ(velocities[0].valid, 1);
  // The newest record carries 190, so the one 50 ms earlier carries 140.
  EXPECT_EQ(velocities[0].velocity.x, 140.0);  // the record at newest - 50 ms
  EXPECT_EQ(velocities[1].valid, 0);
  EXPECT_EQ(velocities[1].velocity.x, 0.0);
  std::vector<AngularSpeedExt> speeds;
  ASSERT_EQ(querier_->AnguarSpeedQuery({newest}, &speeds), AD_STATUS_SUCCESS);
  EXPECT_EQ(speeds[0].angular_speed.z, -190.0);
}

TEST_F(WindowTest, CarPoseDataListMarksEachStamp) {
  Feed(kStart, 20, 10 * kMs);
  const std::uint64_t newest = kStart + 190 * kMs;
  std::vector<CarPoseExt> out(5);
  EXPECT_EQ(querier_->CarPoseDataList({}, &out), AD_STATUS_INVALID_ARGUMENTS);
  EXPECT_EQ(out.size(), 5u);
  // A null output gives the invalid arguments status here, not the null pointer status that
  // LatestInfo and Warp3D return.
  EXPECT_EQ(querier_->CarPoseDataList({1}, nullptr), AD_STATUS_INVALID_ARGUMENTS);
  LogCapture capture;
  // The three stamps cover the three outcomes: 15 ms back is interpolated at 175 ms, 500 ms ahead
  // is refused, and 20 ms ahead is predicted at 210 ms.
  ASSERT_EQ(querier_->CarPoseDataList({newest - 15 * kMs, newest + 500 * kMs, newest + 20 * kMs}, &out),
            AD_STATUS_SUCCESS);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].valid, 1);
  EXPECT_EQ(out[1].valid, 0);
  EXPECT_EQ(out[2].valid, 1);
  EXPECT_NEAR(out[0].pose.x, 10.0 * 0.175, 1e-9);
  // A prediction is held to 1e-6, a looser bound than the 1e-9 for the interpolated pose.
  EXPECT_NEAR(out[2].pose.x, 10.0 * 0.21, 1e-6);
  EXPECT_EQ(out[1].pose.x, 0.0);
  EXPECT_TRUE(capture.Contains("input timestamp ahead of pose window head"));
  int warnings = 0;
  for (const auto& text : capture.Texts()) {
    if (text.find("[LocalizationQuerier] failed to get carspose from window with valid_len : 20") !=
        std::string::npos) {
      ++warnings;
    }
  }
  // One of the three stamps failed, and the call writes this warning once.
  EXPECT_EQ(warnings, 1);
  EXPECT_TRUE(capture.Contains("[READ] read shared memory us: "));
}

TEST_F(WindowTest, WarpsAgainstABaseStamp) {
  Feed(kStart, 20, 10 * kMs);
  const std::uint64_t newest = kStart + 190 * kMs;
  std::vector<Trans2DExt> t2;
  ASSERT_EQ(querier_->Warp2DMP(newest - 100 * kMs, {newest - 100 * kMs, newest, newest + kMs * 300}, &t2),
            AD_STATUS_SUCCESS);
  ASSERT_EQ(t2.size(), 3u);
  EXPECT_TRUE(t2[0].transform.isApprox(Eigen::Matrix3d::Identity(), 1e-9));
  EXPECT_EQ(t2[1].valid, 1);
  // The base lies 100 ms before the target, which is 1 m at 10 m/s. Taking the length of the
  // translation keeps the check independent of its direction.
  EXPECT_NEAR((t2[1].transform * Eigen::Vector3d(0, 0, 1)).head<2>().norm(), 1.0, 1e-6);  // 1 m behind
  EXPECT_EQ(t2[2].valid, 0);
  EXPECT_TRUE(t2[2].transform.isIdentity());

  LogCapture capture;
  std::vector<Trans3DExt> t3;
  for (int i = 0; i < 150; ++i) {
    // The base is 1 s ahead of the window, so it has no pose. Without a base the whole batch
    // fails, unlike a bad target stamp, which just marks its own entry.
    ASSERT_EQ(querier_->Warp3DMP(newest + 1000 * kMs, {newest}, &t3), AD_STATUS_LOCALIZATION_ERROR);
    ASSERT_TRUE(t3.empty());
    ASSERT_EQ(querier_->Warp2DMP(newest + 1000 * kMs, {newest}, &t2), AD_STATUS_LOCALIZATION_ERROR);
  }
  int warp3 = 0;
  int all = 0;
  for (const auto& text : capture.Texts()) {
    if (text.find("[MulTransform] Get base car_pose failed") != std::string::npos) ++all;
  }
  // Both functions log the same text, so their lines cannot be told apart. Warp2DMP accounts for
  // one line per failure, 150 in all, and what remains belongs to Warp3DMP.
  warp3 = all - 150;
  EXPECT_EQ(warp3, 2) << "1st and 101st failure of Warp3DMP";
}

TEST(LocalizationQuerierSnapshotTest, SnapshotQueriesReadTheCopierCopy) {
  LocalQuerier querier;
  ASSERT_EQ(querier.Init(LocalQuerier::SNAPSHOT, 60), AD_STATUS_SUCCESS);
  for (int i = 0; i < 3; ++i) {
    const std::uint64_t t = kStart + static_cast<std::uint64_t>(i) * 10 * kMs;
    ASSERT_EQ(querier.UpdateLocalizationInfo(t, Odometry(t), LMSFStatus{}), AD_STATUS_SUCCESS);
  }
  OdometryInfo odometry;
  std::uint64_t stamp = 0;
  // The copy that queries read is refreshed separately from the updates, so the third record may
  // take a moment to appear. Waiting for its exact stamp also rules out a copy taken after the
  // first or second update.
  ASSERT_TRUE(orvanta::testing::WaitFor([&]() {
    return querier.LatestInfo(&odometry, nullptr, &stamp, nullptr) == AD_STATUS_SUCCESS &&
           stamp == kStart + 20 * kMs;
  }));
  // Capturing down to debug level makes the missing timing line meaningful: it was not written at
  // all, instead of being filtered out.
  LogCapture capture(kLogDebug);
  std::vector<CarPoseExt> out;
  ASSERT_EQ(querier.CarPoseDataList({stamp}, &out), AD_STATUS_SUCCESS);
  EXPECT_EQ(out[0].valid, 1);
  EXPECT_FALSE(capture.Contains("read shared memory us: "));
}

// Two processes that initialise the same name share one window.
TEST_F(WindowTest, ForkedProcessesShareOneWindow) {
  const pid_t child = orvanta::testing::Fork([&]() {
    SharedQuerier other;
    // Different exit codes let the parent see which step failed in the child.
    if (other.Init(name_, SharedQuerier::DIRECT, 60) != AD_STATUS_SUCCESS) return 1;
    if (other.UpdateLocalizationInfo(kStart + 5 * kMs, Odometry(kStart + 5 * kMs), LMSFStatus{3}) != 0) return 2;
    _exit(0);  // leaves without releasing: the window stays with its creator
  });
  ASSERT_EQ(orvanta::testing::Reap(child), 0);
  OdometryInfo odometry;
  std::uint64_t stamp = 0;
  LMSFStatus status;
  ASSERT_EQ(querier_->LatestInfo(&odometry, nullptr, &stamp, &status), AD_STATUS_SUCCESS);
  // The parent wrote nothing itself, so this stamp can only come from the child's update.
  EXPECT_EQ(stamp, kStart + 5 * kMs);
  EXPECT_EQ(status.status, 3u);
  view_.reset();
  // The creator is the last user, so releasing it must remove the window, its lock object and the
  // named semaphore.
  querier_.reset();
  EXPECT_FALSE(ShmExists(name_));
  EXPECT_FALSE(ShmExists(name_ + "_lock"));
  EXPECT_FALSE(ShmExists("sem." + name_));
}

// The hook is a plain function pointer and cannot capture anything, so the point at which to die
// is passed through this global.
utils::ShmFaultPoint g_kill_point = utils::ShmFaultPoint::kWriterLocked;

void KillAtPoint(utils::ShmFaultPoint point) {
  // SIGKILL cannot be caught and runs no destructors, so the process ends with the lock still
  // held.
  if (point == g_kill_point) raise(SIGKILL);
}

/// Waits (hang guard) for child `pid`; true when SIGKILL ended it. False
/// for no child (a failed Fork's -1): waitpid(-1) would reap any child.
bool KilledBySigkill(pid_t pid) {
  if (pid <= 0) return false;
  int status = 0;
  // Polls without blocking, so a child stuck in the lock makes the check fail after the time limit
  // instead of hanging the test. The status is read only once waitpid has returned this child.
  const bool ended = orvanta::testing::WaitFor([&]() { return waitpid(pid, &status, WNOHANG) == pid; }, 60000);
  return ended && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// A process killed while it holds the window lock stalls no one: the
// processes that attached before the death or attach after it get the lock
// at once (one of them says in one WARN naming the window that a holder
// died), and update and read the window. A writer killed halfway through its
// copy leaves a record that no process reads as whole: each one that was
// attached finds an empty window until a writer copies a whole record over
// it, which every one of them then reads.
TEST_F(WindowTest, ProcessKilledHoldingTheLockStallsNoOne) {
  struct Case {
    const char* what;
    utils::ShmFaultPoint point;  // where the holder dies
    int attached_before;         // processes attached before the death (else one attaches after it)
  };
  const Case cases[] = {
      {"writer killed holding the lock before its copy, a process attaches afterwards",
       utils::ShmFaultPoint::kWriterLocked, 0},
      {"reader killed holding the lock, a process attached before", utils::ShmFaultPoint::kReaderLocked, 1},
      {"writer killed halfway through its copy, two processes attached before", utils::ShmFaultPoint::kWriterCopying,
       2},
  };
  /// What the processes after the holder tell each other.
  struct Stage {
    // The counters live in memory shared across fork, because ordinary variables become separate
    // copies in each process. They are atomic as several processes change them at once.
    std::atomic<int> attached{0};
    std::atomic<int> died{0};     // the holder died
    std::atomic<int> checked{0};  // processes that looked at the window the holder left
    std::atomic<int> updated{0};  // the first of them wrote a whole record
    std::atomic<int> warned{0};   // "died holding its lock" lines, over all of them
  };
  std::uint64_t stamp_of_next = kStart;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row starts 100 ms later, so its stamps are newer than those of the row before and are
    // not dropped as duplicates. Within a row the order is t - 2 ms for the whole record, t - 1 ms
    // for the holder's update and t for the repair.
    stamp_of_next += 100 * kMs;
    const std::uint64_t t = stamp_of_next;
    const bool torn = c.point == utils::ShmFaultPoint::kWriterCopying;
    // A whole record in the window before the holder's update.
    ASSERT_EQ(querier_->UpdateLocalizationInfo(t - 2 * kMs, Odometry(t - 2 * kMs), LMSFStatus{2}), AD_STATUS_SUCCESS);
    auto* stage = orvanta::testing::SharedAnon<Stage>();
    ASSERT_NE(stage, nullptr);
    // With nobody attached beforehand one process still attaches after the death, so at least one
    // takes part.
    const int after = std::max(c.attached_before, 1);
    const auto next = [&](int index) {
      // The capture starts before Init, so a recovery warning written while attaching is counted
      // as well.
      LogCapture capture;
      SharedQuerier querier;
      if (querier.Init(name_, SharedQuerier::DIRECT, 60) != AD_STATUS_SUCCESS) return 1;
      stage->attached.fetch_add(1);
      if (!orvanta::testing::WaitFor([&]() { return stage->died.load() == 1; }, 60000)) return 2;
      OdometryInfo odometry;
      std::uint64_t stamp = 0;
      if (torn) {
        // The half-written record (poses of the dead writer's update,
        // velocities of the one before) is no answer.
        const adStatus_t latest = querier.LatestInfo(&odometry, nullptr, &stamp, nullptr);
        // Code 10 means a wrong status; 11 means that the stamp of the half-written update also
        // came out.
        if (latest != AD_STATUS_DATA_NO_UPDATE) return 10 + (stamp == t - kMs ? 1 : 0);
        std::vector<VelocityExt> velocity;
        if (querier.VelocityQuery({t - kMs}, &velocity) != AD_STATUS_SUCCESS || velocity[0].valid != 0) return 12;
      }
      stage->checked.fetch_add(1);
      // All processes must have looked at the torn window before the first one repairs it.
      // Otherwise a slow one would find the repaired record and fail its check.
      if (!orvanta::testing::WaitFor([&]() { return stage->checked.load() == after; }, 60000)) return 3;
      if (index == 0) {
        if (querier.UpdateLocalizationInfo(t, Odometry(t), LMSFStatus{5}) != AD_STATUS_SUCCESS) return 4;
        stage->updated.store(1);
      } else if (!orvanta::testing::WaitFor([&]() { return stage->updated.load() == 1; }, 60000)) {
        return 5;
      }
      // Each process, and not just the one that wrote, must now see the whole record at t.
      if (querier.LatestInfo(&odometry, nullptr, &stamp, nullptr) != AD_STATUS_SUCCESS || stamp != t) return 6;
      std::vector<VelocityExt> velocity;
      if (querier.VelocityQuery({t}, &velocity) != AD_STATUS_SUCCESS || velocity[0].valid != 1 ||
          velocity[0].velocity.x != Odometry(t).velocity[0]) {
        return 7;
      }
      // Each process adds its own count, so the parent can check the total over all of them.
      stage->warned.fetch_add(capture.LinesWithAll({"localization window " + name_, "died holding its lock"}));
      return 0;
    };
    std::vector<pid_t> others;
    // The index is captured by value; it tells the child whether it is the one that repairs the
    // window.
    for (int i = 0; i < c.attached_before; ++i) others.push_back(orvanta::testing::Fork([&, i]() { return next(i); }));
    // The holder is started only when these processes have attached; otherwise the row would not
    // test processes attached before the death.
    ASSERT_TRUE(orvanta::testing::WaitFor([&]() { return stage->attached.load() == c.attached_before; }, 60000));
    const pid_t holder = orvanta::testing::Fork([&]() {
      SharedQuerier querier;
      if (querier.Init(name_, SharedQuerier::DIRECT, 60) != AD_STATUS_SUCCESS) return 1;
      // Set after the fork, so the point and the hook apply to the holder alone and the other
      // processes pass the same places unharmed.
      g_kill_point = c.point;
      utils::SetShmFaultHook(&KillAtPoint);
      OdometryInfo odometry;
      if (c.point == utils::ShmFaultPoint::kReaderLocked) {
        querier.LatestInfo(&odometry, nullptr, nullptr, nullptr);
      } else {
        querier.UpdateLocalizationInfo(t - kMs, Odometry(t - kMs), LMSFStatus{1});
      }
      return 2;  // came out of the lock alive
    });
    ASSERT_TRUE(KilledBySigkill(holder)) << "the holder was to die inside the lock";
    stage->died.store(1);
    // Forked after the death, so its Init meets a lock whose holder is already gone.
    if (c.attached_before == 0) others.push_back(orvanta::testing::Fork([&]() { return next(0); }));
    for (const pid_t other : others) {
      EXPECT_EQ(orvanta::testing::Reap(other, 60), 0) << "-1: the lock stayed taken for 60 s";
    }
    EXPECT_EQ(stage->warned.load(), 1) << "the process that recovered the lock says so once";
    // The memory is released only after the children have been reaped, as they use the counters
    // until they exit.
    orvanta::testing::FreeAnon(stage);
  }
}

// A window or its lock object cut short by another process of the same user
// while a querier uses it faults no one: queries find an empty window,
// updates fail, and one ERROR names the file.
TEST_F(WindowTest, WindowOrLockCutShortUnderTheQuerierFaultsNoOne) {
  for (const std::string& entry : {name_, name_ + "_lock"}) {
    SCOPED_TRACE(entry);
    // The querier runs in a child, so a fault on the shortened mapping ends that process and shows
    // up as a failed row instead of stopping the test program.
    const pid_t child = orvanta::testing::Fork([&]() {
      LogCapture capture;
      SharedQuerier querier;
      if (querier.Init(name_, SharedQuerier::DIRECT, 60) != AD_STATUS_SUCCESS) return 1;
      if (querier.UpdateLocalizationInfo(kStart, Odometry(kStart), LMSFStatus{3}) != AD_STATUS_SUCCESS) return 2;
      // A separate process does the cutting, so the querier has no sign of it except the changed
      // object itself.
      const pid_t cutter = orvanta::testing::Fork([&]() {
        const int fd = open(("/dev/shm/" + entry).c_str(), O_RDWR | O_NOFOLLOW);
        return fd != -1 && ftruncate(fd, 0) == 0 ? 0 : 1;
      });
      if (orvanta::testing::Reap(cutter) != 0) return 3;
      OdometryInfo odometry;
      std::uint64_t stamp = 0;
      LMSFStatus status;
      querier.LatestInfo(&odometry, nullptr, &stamp, &status);
      // The stamp stays 0 when the query finds no record; kStart would mean that the old contents
      // were still served.
      if (stamp == kStart) return 4;  // read the window as it was
      if (querier.UpdateLocalizationInfo(kStart + kMs, Odometry(kStart + kMs), LMSFStatus{3}) == AD_STATUS_SUCCESS) {
        return 5;
      }
      int lines = 0;
      for (const auto& text : capture.Texts()) {
        // A line counts only if it names this entry's path and says that it was cut short. Exactly
        // one must appear, although both a query and an update ran into the damage.
        lines += text.find("(/dev/shm/" + entry + ")") != std::string::npos && text.find("cut short") != std::string::npos;
      }
      return lines == 1 ? 0 : 6;
    });
    EXPECT_EQ(orvanta::testing::Reap(child), 0) << "-1: the process died (SIGBUS)";
    // The cut object serves no one any more: the next row starts afresh.
    view_.reset();
    querier_.reset();
    // Removes what is left under this name, so that the next Init creates full-sized objects
    // instead of attaching to the shortened ones.
    for (const auto& left : ShmEntries(name_)) unlink(("/dev/shm/" + left).c_str());
    querier_ = std::make_unique<SharedQuerier>();
    ASSERT_EQ(querier_->Init(name_, SharedQuerier::DIRECT, 60), AD_STATUS_SUCCESS);
    view_ = std::make_unique<ecl::SharedMemory<LocalizationInfo>>(name_, O_RDWR);
  }
}

/// Who is inside the window lock, across processes.
struct LockStage {
  std::atomic<int> inside{0};   // processes inside the window lock now
  std::atomic<int> overlap{0};  // one came in while another was inside
  // The flags below fix the order of events. The second process attaches, the first leaves, the
  // third attaches, the second enters the lock and stays, the third tries to enter, the second is
  // released, and the third finishes its update.
  std::atomic<int> second_attached{0};
  std::atomic<int> third_attached{0};
  std::atomic<int> second_go{0};
  std::atomic<int> second_inside{0};
  std::atomic<int> release_second{0};
  std::atomic<int> third_go{0};
  std::atomic<int> third_entered{0};
  std::atomic<int> third_done{0};
};
// Set before the forks, so each child inherits the pointer and reaches the same shared counters
// from its hook.
LockStage* g_stage = nullptr;
bool g_stay_inside = false;  // this process keeps the lock until released

void EnterWindowLock(utils::ShmFaultPoint point) {
  // Queries pass through hook points too, and these are ignored so that the counters describe
  // writers holding the lock.
  if (point != utils::ShmFaultPoint::kWriterLocked) return;
  // fetch_add returns the count before the call. The second process gets 0; a third one let in
  // meanwhile would get 1 and record the overlap.
  if (g_stage->inside.fetch_add(1) != 0) g_stage->overlap.store(1);
  if (g_stay_inside) {
    g_stage->second_inside.store(1);
    orvanta::testing::WaitFor([]() { return g_stage->release_second.load() == 1; }, 60000);
  } else {
    g_stage->third_entered.store(1);
  }
  // The count drops while the lock is still held, so the next holder cannot see a stale value and
  // report an overlap that did not happen.
  g_stage->inside.fetch_sub(1);
}

using SharedWindowTest = orvanta::testing::ShmTest;

// The process that created the window and its lock leaves (its destructors
// run) while a second one uses them: the names stay, and a third process that
// attaches afterwards shares the second's window and its one lock, which it
// cannot take while the second holds it.
TEST_F(SharedWindowTest, ProcessesThatStayShareOneWindowAndOneLock) {
  const std::string name = UniqueName("loc");
  LockStage* stage = orvanta::testing::SharedAnon<LockStage>();
  ASSERT_NE(stage, nullptr);
  g_stage = stage;
  auto first = std::make_unique<SharedQuerier>();
  ASSERT_EQ(first->Init(name, SharedQuerier::DIRECT, 60), AD_STATUS_SUCCESS);
  const pid_t second = orvanta::testing::Fork([&]() {
    SharedQuerier querier;
    if (querier.Init(name, SharedQuerier::DIRECT, 60) != AD_STATUS_SUCCESS) return 1;
    stage->second_attached.store(1);
    if (!orvanta::testing::WaitFor([&]() { return stage->second_go.load() == 1; }, 60000)) return 2;
    // Set in this child alone; the third process uses the same hook but passes through it without
    // waiting.
    g_stay_inside = true;
    utils::SetShmFaultHook(&EnterWindowLock);
    if (querier.UpdateLocalizationInfo(kStart + kMs, Odometry(kStart + kMs), LMSFStatus{2}) != 0) return 3;
    utils::SetShmFaultHook(nullptr);
    if (!orvanta::testing::WaitFor([&]() { return stage->third_done.load() == 1; }, 60000)) return 4;
    // The third process wrote into the window this one reads.
    OdometryInfo odometry;
    std::uint64_t stamp = 0;
    if (querier.LatestInfo(&odometry, nullptr, &stamp, nullptr) != AD_STATUS_SUCCESS) return 5;
    return stamp == kStart + 2 * kMs ? 0 : 6;
  });
  // The first may leave only once the second has attached, since the last user to leave removes
  // the names.
  ASSERT_TRUE(orvanta::testing::WaitFor([&]() { return stage->second_attached.load() == 1; }, 60000));
  first.reset();
  EXPECT_TRUE(ShmExists(name)) << "the window was removed while another process used it";
  EXPECT_TRUE(ShmExists(name + "_lock")) << "the lock was removed while another process used it";
  const pid_t third = orvanta::testing::Fork([&]() {
    SharedQuerier querier;
    if (querier.Init(name, SharedQuerier::DIRECT, 60) != AD_STATUS_SUCCESS) return 1;
    stage->third_attached.store(1);
    if (!orvanta::testing::WaitFor([&]() { return stage->third_go.load() == 1; }, 60000)) return 2;
    utils::SetShmFaultHook(&EnterWindowLock);
    if (querier.UpdateLocalizationInfo(kStart + 2 * kMs, Odometry(kStart + 2 * kMs), LMSFStatus{3}) != 0) return 3;
    stage->third_done.store(1);
    return 0;
  });
  ASSERT_TRUE(orvanta::testing::WaitFor([&]() { return stage->third_attached.load() == 1; }, 60000));
  // The third has attached before the second takes the lock, so from here on it can be held up
  // only by its own update.
  stage->second_go.store(1);
  ASSERT_TRUE(orvanta::testing::WaitFor([&]() { return stage->second_inside.load() == 1; }, 60000));
  stage->third_go.store(1);
  // The third tries for a while; only a lock of its own would let it in.
  orvanta::testing::WaitFor([&]() { return stage->third_entered.load() == 1; }, 1000);
  // The result of the wait above is not used, because running out the full second is the expected
  // outcome. An early entry is recorded in overlap.
  stage->release_second.store(1);
  // The third is reaped first because the second stays alive until third_done is set, to read what
  // the third wrote.
  EXPECT_EQ(orvanta::testing::Reap(third, 60), 0);
  EXPECT_EQ(orvanta::testing::Reap(second, 60), 0);
  EXPECT_EQ(stage->overlap.load(), 0) << "the third process took the lock while the second held it";
  orvanta::testing::FreeAnon(stage);
}

}  // namespace
}  // namespace common
}  // namespace orvanta
