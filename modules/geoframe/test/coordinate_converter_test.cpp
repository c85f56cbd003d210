#include "geoframe/coordinate_converter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>
#include <random>

#include "groundwork/testing/log_capture.h"

namespace orvanta {
namespace {

constexpr char kNoOriginLine[] = "[CoordinateConverter] CoordinateConverter doesn't have origin yet, please set it first.";

TEST(CoordinateConverterTest, ExactEcefValues) {
  CoordinateConverter conv;
  PointENU_t ecef;
  conv.LLA2ECEF({0.0, 0.0, 0.0}, &ecef);
  EXPECT_EQ(ecef.x, 6378137.0);
  EXPECT_EQ(ecef.y, 0.0);
  EXPECT_EQ(ecef.z, 0.0);

  // North pole: cos(pi/2) is not exactly 0 in double precision.
  conv.LLA2ECEF({0.0, 90.0, 0.0}, &ecef);
  EXPECT_EQ(ecef.z, 6356752.314245184);
  EXPECT_EQ(ecef.x, 3.918620924814469e-10);
  EXPECT_EQ(ecef.y, 0.0);

  // Back from the equator point: the rounded semi-minor axis leaves ~0.09 mm.
  PointLLH_t llh;
  conv.ECEF2LLA({6378137.0, 0.0, 0.0}, &llh);
  EXPECT_EQ(llh.lon, 0.0);
  EXPECT_EQ(llh.lat, 0.0);
  EXPECT_GT(llh.height, 0.00008);
  EXPECT_LT(llh.height, 0.0001);
}

TEST(CoordinateConverterTest, PolarAxisAndEarthCentre) {
  CoordinateConverter conv;
  PointLLH_t llh;
  conv.ECEF2LLA({0.0, 0.0, 6356752.3142}, &llh);
  EXPECT_EQ(llh.lat, 90.0);
  EXPECT_EQ(llh.lon, 0.0);
  EXPECT_NEAR(llh.height, 0.0, 1e-4);  // rounded b again
  conv.ECEF2LLA({0.0, 0.0, -6400000.0}, &llh);
  EXPECT_EQ(llh.lat, -90.0);
  conv.ECEF2LLA({0.0, 0.0, 0.0}, &llh);
  EXPECT_TRUE(std::isnan(llh.lat));
}

TEST(CoordinateConverterTest, OriginMapsToZeroAndOriginIsKept) {
  CoordinateConverter conv;
  const PointLLH_t origin{116.3912757, 39.906217, 43.5};
  conv.SetOrigin(origin);
  PointENU_t enu{7.0, 7.0, 7.0};
  ASSERT_EQ(conv.LLA2ENU(origin, &enu), 0);
  EXPECT_EQ(enu.x, 0.0);
  EXPECT_EQ(enu.y, 0.0);
  EXPECT_EQ(enu.z, 0.0);

  PointLLH_t got;
  ASSERT_EQ(conv.GetOrigin(&got), 0);
  EXPECT_DOUBLE_EQ(got.lon, origin.lon);
  EXPECT_DOUBLE_EQ(got.lat, origin.lat);
  EXPECT_EQ(got.height, origin.height);
}

TEST(CoordinateConverterTest, EnuAxesPointEastNorthUp) {
  CoordinateConverter conv;
  conv.SetOrigin({10.0, 50.0, 0.0});
  PointENU_t enu;
  ASSERT_EQ(conv.LLA2ENU({10.001, 50.0, 0.0}, &enu), 0);
  EXPECT_GT(enu.x, 70.0);  // ~71.6 m east
  EXPECT_NEAR(enu.y, 0.0, 0.01);
  ASSERT_EQ(conv.LLA2ENU({10.0, 50.001, 0.0}, &enu), 0);
  EXPECT_NEAR(enu.x, 0.0, 1e-6);
  EXPECT_NEAR(enu.y, 111.2, 0.1);
  ASSERT_EQ(conv.LLA2ENU({10.0, 50.0, 25.0}, &enu), 0);
  EXPECT_NEAR(enu.z, 25.0, 1e-6);

  // A new origin changes later results; earlier ones stay as computed.
  const PointENU_t before = enu;
  conv.SetOrigin({10.0, 50.0, 25.0});
  PointENU_t after;
  ASSERT_EQ(conv.LLA2ENU({10.0, 50.0, 25.0}, &after), 0);
  EXPECT_EQ(after.z, 0.0);
  EXPECT_NEAR(before.z, 25.0, 1e-6);
}

TEST(CoordinateConverterTest, RoundTripSweep) {
  CoordinateConverter conv;
  conv.SetOrigin({-71.06, 42.36, 10.0});
  std::mt19937_64 rng(20261214);
  std::uniform_real_distribution<double> lon(-180.0, 180.0);
  std::uniform_real_distribution<double> lat(-89.9, 89.9);
  std::uniform_real_distribution<double> height(-5000.0, 5.0e6);
  double worst_angle = 0.0, worst_height = 0.0, worst_enu = 0.0;
  for (int i = 0; i < 20000; ++i) {
    const PointLLH_t in{lon(rng), lat(rng), height(rng)};
    PointENU_t ecef;
    PointLLH_t back;
    conv.LLA2ECEF(in, &ecef);
    conv.ECEF2LLA(ecef, &back);
    worst_angle = std::max({worst_angle, std::fabs(back.lat - in.lat), std::fabs(back.lon - in.lon)});
    worst_height = std::max(worst_height, std::fabs(back.height - in.height));

    PointENU_t enu;
    PointLLH_t via_enu;
    ASSERT_EQ(conv.LLA2ENU(in, &enu), 0);
    ASSERT_EQ(conv.ENU2LLA(enu, &via_enu), 0);
    PointENU_t ecef2;
    conv.LLA2ECEF(via_enu, &ecef2);
    worst_enu = std::max({worst_enu, std::fabs(ecef2.x - ecef.x), std::fabs(ecef2.y - ecef.y),
                          std::fabs(ecef2.z - ecef.z)});
  }
  std::cout << "worst round trip: angle " << worst_angle << " deg, height " << worst_height
            << " m, via ENU " << worst_enu << " m\n";
  RecordProperty("worst_angle_deg", std::to_string(worst_angle));
  RecordProperty("worst_height_m", std::to_string(worst_height));
  EXPECT_LT(worst_angle, 1e-9);
  EXPECT_LT(worst_height, 1e-3);
  EXPECT_LT(worst_enu, 1e-3);
}

TEST(CoordinateConverterTest, NoOriginGivesMinus4WithOneErrorLine) {
  CoordinateConverter conv;
  testing::LogCapture capture;
  const PointENU_t untouched_enu{1.0, 2.0, 3.0};
  PointENU_t enu = untouched_enu;
  PointLLH_t llh{4.0, 5.0, 6.0};

  EXPECT_EQ(conv.LLA2ENU({1.0, 2.0, 3.0}, &enu), -4);
  EXPECT_EQ(capture.Count(), 1u);
  EXPECT_EQ(enu.x, 1.0);
  EXPECT_EQ(enu.z, 3.0);
  EXPECT_EQ(conv.ENU2LLA({1.0, 2.0, 3.0}, &llh), -4);
  EXPECT_EQ(conv.ecef2Enu({1.0, 2.0, 3.0}, &enu), -4);
  EXPECT_EQ(conv.enu2Ecef({1.0, 2.0, 3.0}, &enu), -4);
  EXPECT_EQ(capture.Count(), 4u);
  for (const auto& line : capture.Lines()) {
    EXPECT_EQ(line.level, kLogError);
    EXPECT_NE(line.text.find(kNoOriginLine), std::string::npos) << line.text;
  }
  EXPECT_EQ(llh.lon, 4.0);

  capture.Clear();
  EXPECT_EQ(conv.GetOrigin(&llh), -4);
  ASSERT_EQ(capture.Count(), 1u);
  EXPECT_TRUE(capture.Contains("[CoordinateConverter] CoordinateConverter doesn't have origin yet."));
  EXPECT_EQ(llh.lat, 5.0);
}

TEST(CoordinateConverterTest, NullOutputGivesMinus16WithoutLine) {
  testing::LogCapture capture;
  for (bool with_origin : {false, true}) {
    CoordinateConverter conv;
    if (with_origin) conv.SetOrigin({1.0, 2.0, 3.0});
    EXPECT_EQ(conv.LLA2ENU({1.0, 2.0, 3.0}, nullptr), -16);
    EXPECT_EQ(conv.ENU2LLA({1.0, 2.0, 3.0}, nullptr), -16);
    EXPECT_EQ(conv.ecef2Enu({1.0, 2.0, 3.0}, nullptr), -16);
    EXPECT_EQ(conv.enu2Ecef({1.0, 2.0, 3.0}, nullptr), -16);
  }
  EXPECT_EQ(capture.Count(), 0u);
}

TEST(CoordinateConverterTest, GetInstanceIsOneObject) {
  EXPECT_EQ(&CoordinateConverter::GetInstance(), &CoordinateConverter::GetInstance());
}

}  // namespace
}  // namespace orvanta
