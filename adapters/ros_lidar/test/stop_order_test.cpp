// Shut-down order of the lidar table: every lidar is stopped before the first
// is joined.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "lidar_wrapper.h"

namespace orvanta {
namespace ros_ad {
namespace {

struct FakeLidar {
  FakeLidar(std::string name, std::vector<std::string>* calls) : name(std::move(name)), calls(calls) {}
  adStatus_t Stop() {
    calls->push_back("stop " + name);
    return AD_STATUS_SUCCESS;
  }
  adStatus_t Join() {
    calls->push_back("join " + name);
    return AD_STATUS_SUCCESS;
  }
  std::string name;
  std::vector<std::string>* calls;
};

struct FakeUnit {
  std::shared_ptr<FakeLidar> sensor;
};

TEST(LidarStopOrderTest, EveryLidarIsStoppedBeforeAnyIsJoined) {
  std::vector<std::string> calls;
  std::unordered_map<std::string, FakeUnit> units;
  for (const char* name : {"front", "top", "rear", "left"}) {
    units[name] = FakeUnit{std::make_shared<FakeLidar>(name, &calls)};
  }
  units["empty"] = FakeUnit{};  // a unit without a facade is skipped
  StopThenJoinAll(units);
  ASSERT_EQ(calls.size(), 8u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(calls[i].rfind("stop ", 0), 0u) << calls[i];
  for (std::size_t i = 4; i < 8; ++i) EXPECT_EQ(calls[i].rfind("join ", 0), 0u) << calls[i];
  // The same order in both passes: the table's.
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(calls[i].substr(5), calls[i + 4].substr(5));
}

}  // namespace
}  // namespace ros_ad
}  // namespace orvanta
