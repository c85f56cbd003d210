#include "parser/radar/radar_codec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "devhub/parser/radar/radar_objects.h"
#include "groundwork/testing/log_capture.h"

namespace orvanta {
namespace sensor {
namespace radar {
namespace {

TEST(RadarCodec, BitsAndSignExtension) {
  EXPECT_EQ(Bits(0xA5, 7, 7), 1u);
  EXPECT_EQ(Bits(0xA5, 6, 3), 0x4u);
  EXPECT_EQ(Bits(0xA5, 2, 0), 0x5u);
  EXPECT_EQ(Bits(0xFF, 7, 0), 0xFFu);
  EXPECT_EQ(SignExtend(0x3FF, 10), -1);
  EXPECT_EQ(SignExtend(0x200, 10), -512);
  EXPECT_EQ(SignExtend(0x1FF, 10), 511);
  EXPECT_EQ(SignExtend(0x21, 6), -31);
  EXPECT_EQ(SignExtend(0x12C, 14), 300);
}

TEST(RadarCodec, TruncateSaturateHoldsValuesInTheField) {
  struct Case {
    double value;
    std::int64_t lo, hi, expected;
  };
  const double inf = std::numeric_limits<double>::infinity();
  for (const Case& c : {Case{12.9, 0, 100, 12}, Case{-12.9, -100, 100, -12}, Case{-0.5, 0, 100, 0},
                        Case{-3.0, 0, 100, 0}, Case{1e12, 0, 8191, 8191}, Case{-1e12, -2048, 2047, -2048},
                        Case{inf, 0, 255, 255}, Case{-inf, -128, 127, -128}, Case{std::nan(""), -128, 127, 0},
                        Case{std::nan(""), 5, 10, 5}, Case{4294967296.0, 0, 4294967295LL, 4294967295LL}}) {
    EXPECT_EQ(TruncateSaturate(c.value, c.lo, c.hi), c.expected) << c.value;
  }
}

TEST(RadarCodec, CycleListIsBounded) {
  orvanta::testing::LogCapture capture;
  CycleList list(3, "TEST");
  EXPECT_FALSE(list.assembling());
  EXPECT_FALSE(list.AppendToExisting(std::make_unique<DelphiSRRObjectSupplement>()));
  EXPECT_FALSE(list.assembling());
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(list.Append(std::make_unique<DelphiSRRObjectSupplement>()));
  EXPECT_FALSE(list.Append(std::make_unique<DelphiSRRObjectSupplement>()));
  EXPECT_FALSE(list.AppendToExisting(std::make_unique<DelphiSRRObjectSupplement>()));
  EXPECT_EQ(list.size(), 3u);
  EXPECT_TRUE(capture.Contains("[TEST] 1 radar cycle already holds 3 records"));
  auto taken = list.Take();
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(taken->radar_objects_list.size(), 3u);
  EXPECT_FALSE(list.assembling());
  EXPECT_TRUE(list.Append(std::make_unique<DelphiSRRObjectSupplement>()));
}

TEST(RadarRecords, NewListAndRecordsStartEmpty) {
  RawRadarObjectList list;
  EXPECT_TRUE(list.tag.empty());
  EXPECT_TRUE(list.transform.isIdentity());
  EXPECT_EQ(list.stamp, 0u);
  EXPECT_TRUE(list.radar_objects_list.empty());
  ContinentalX08ObjectSupplement x08;
  EXPECT_EQ(x08.getThisPtr(), &x08);
  EXPECT_EQ(x08.track_id, 0);
  EXPECT_EQ(kParserToRadarType.at("ContinentalX08RadarParser"), sensor::CONTINENTAL_X08);
  EXPECT_EQ(kParserToRadarType.at("DelphiESRRadarParser"), sensor::DELPHI_ESR);
  EXPECT_EQ(kParserToRadarType.at("DelphiSRRRadarParser"), sensor::DELPHI_SRR);
  EXPECT_EQ(kParserToRadarType.count("continentalx08radarparser"), 0u);
  EXPECT_EQ(kParserToRadarType.size(), 3u);
}

}  // namespace
}  // namespace radar
}  // namespace sensor
}  // namespace orvanta
