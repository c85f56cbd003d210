// The pure packet decoders of the five lidar models, on packets crafted from
// the wire layouts with synthetic corrections.
#include "parser/lidar/lidar_packet_decoder.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <cstring>
#include <string>
#include <vector>

namespace orvanta {
namespace sensor {
namespace lidar {
namespace {

// --- packet crafting (offsets written out, independent of the decoders) -----

void Put16(std::vector<std::uint8_t>& p, std::size_t at, std::uint16_t v) {
  // The low byte goes first, so 2500 (0x09C4) is stored as C4 09. The bounds-checked at() turns a
  // wrong offset in a test into an exception instead of a write past the packet.
  p.at(at) = static_cast<std::uint8_t>(v & 0xFF);
  p.at(at + 1) = static_cast<std::uint8_t>(v >> 8);
}
// Same byte order as Put16, lowest byte at the lowest offset: 123456 (0x0001E240) is stored as 40
// E2 01 00.
void Put32(std::vector<std::uint8_t>& p, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p.at(at + i) = static_cast<std::uint8_t>(v >> (8 * i));
}
// The six bytes are year, month, day, hour, minute and second, as the expected stamps of the
// device time tests show. The vector is indexed without a check, so a caller must pass at least
// six values.
void PutDate(std::vector<std::uint8_t>& p, std::size_t at, std::vector<std::uint8_t> date) {
  for (std::size_t i = 0; i < 6; ++i) p.at(at + i) = date[i];
}

// --- synthetic corrections ---------------------------------------------------

/// A laser with rotation `rot` and elevation `vert` (radians); ring = `ring`.
LaserEntry Laser(float rot = 0.0f, float vert = 0.0f, std::uint16_t ring = 0) {
  LaserEntry e;
  e.cos_rot = std::cos(rot);
  e.sin_rot = std::sin(rot);
  e.cos_vert = std::cos(vert);
  e.sin_vert = std::sin(vert);
  // The bounds span a whole byte, so a reflectivity reaches the cloud unchanged unless a test
  // narrows them. The offset and focal fields keep the defaults of LaserEntry.
  e.min_intensity = 0.0f;
  e.max_intensity = 255.0f;
  e.ring = ring;
  return e;
}

// Laser table and decode context for one test. The context only borrows the table's storage, so
// the fixture must outlive each decode, and a copy of it would still point into the table of the
// original.
struct Fixture {
  explicit Fixture(std::size_t lasers, double min_range = 0.5, double max_range = 200.0) {
    // Laser i gets ring i, so the ring of a decoded point tells which laser record it was read
    // from.
    for (std::size_t i = 0; i < lasers; ++i) table.push_back(Laser(0, 0, static_cast<std::uint16_t>(i)));
    Sync();
    context.cos_table = CosTable();
    context.sin_table = SinTable();
    context.min_range_m = min_range;
    context.max_range_m = max_range;
    // Angles are hundredths of a degree. With this window each azimuth that has a table entry, 0
    // to 35999, passes.
    context.view_start = 0;
    context.view_end = 36000;
    // The Velodyne tests rest on this value: raw 5000 is 10 m. The Hesai tests reach 10 m from raw
    // 2500 with the same context, because their scale does not come from this field.
    context.distance_resolution_m = 0.002f;
  }
  // Must be called again whenever the table is assigned or changes its size, since the vector may
  // then move its storage and leave the context with a stale pointer and count. Changing an entry
  // in place needs no call.
  void Sync() {
    context.lasers = table.data();
    context.laser_count = table.size();
  }
  std::vector<LaserEntry> table;
  DecodeContext context;
};

// ---------------------------------------------------------------------------
// Rotation tables and rings

TEST(RotationTableTest, EntryZeroIsExactAndEveryEntryIsTheNarrowedAngle) {
  EXPECT_EQ(CosTable()[0], 1.0f);
  EXPECT_EQ(SinTable()[0], 0.0f);
  for (int k : {1, 4500, 9000, 17999, 27000, 35999}) {
    // The order of the conversions matters because the comparisons below are exact: the degrees
    // are rounded to float first, the factor pi / 180 is applied in double, and the result is
    // narrowed to float again before cos and sin. A table built wholly in double could differ in
    // the last bit.
    const auto angle = static_cast<float>(static_cast<double>(static_cast<float>(k) * 0.01f) * M_PI / 180.0);
    EXPECT_EQ(CosTable()[k], std::cos(angle)) << k;
    EXPECT_EQ(SinTable()[k], std::sin(angle)) << k;
  }
  EXPECT_EQ(CosTable(), CosTable());  // one table set for every parser
}

// Builds corrections for the ids 0 to vert.size() - 1, each with its own id as laser_ring. The
// count is passed separately so that a test can announce more lasers than it describes, or fewer.
LidarHardwareConfig Hardware(const std::vector<float>& vert, std::int32_t num_lasers) {
  LidarHardwareConfig hardware;
  hardware.num_lasers = num_lasers;
  for (std::size_t i = 0; i < vert.size(); ++i) {
    LaserCorrection c;
    c.vert_correction = vert[i];
    c.laser_ring = static_cast<std::int32_t>(i);
    hardware.laser_corrections[static_cast<std::int32_t>(i)] = c;
  }
  return hardware;
}

TEST(RingTableTest, RingsRiseWithTheVerticalCorrection) {
  LidarHardwareConfig hardware = Hardware({0.1f, -0.2f, 0.0f, -0.1f}, 4);
  // Sorted by angle the ids are 1 (-0.2), 3 (-0.1), 2 (0.0) and 0 (0.1). The table is indexed by
  // id and holds the place in that order, so id 0 gets 3, id 1 gets 0, id 2 gets 2 and id 3 gets
  // 1.
  EXPECT_EQ(BuildRingTable(&hardware), (std::vector<std::int32_t>{3, 0, 2, 1}));
}

TEST(RingTableTest, MissingIdGetsAZeroCorrectionSortingAsZero) {
  LidarHardwareConfig hardware = Hardware({0.1f, -0.2f}, 3);  // id 2 missing
  // The absent id 2 counts as angle 0 and sorts between -0.2 and 0.1, which gives it ring 1. The
  // call also inserts the missing entry into the caller's map, as the next checks show, so the
  // hardware record is an output as well as an input.
  EXPECT_EQ(BuildRingTable(&hardware), (std::vector<std::int32_t>{2, 0, 1}));
  ASSERT_EQ(hardware.laser_corrections.count(2), 1u);
  EXPECT_EQ(hardware.laser_corrections.at(2).cos_rot_correction, 0.0f);
  EXPECT_EQ(hardware.laser_corrections.at(2).max_intensity, 0);
  LidarHardwareConfig none = Hardware({}, 0);
  EXPECT_TRUE(BuildRingTable(&none).empty());
}

TEST(RingTableTest, RunningIdFillsTheHighByte) {
  std::vector<float> vert;
  // The angles rise with the id, so the ring table is the identity and the checks below see
  // nothing but the effect of the running id: 1 x 256 + i, then plain i for id 0.
  for (int i = 0; i < 16; ++i) vert.push_back(-0.26f + 0.03f * static_cast<float>(i));
  LidarHardwareConfig hardware = Hardware(vert, 16);
  const std::vector<std::int32_t> rings = BuildRingTable(&hardware);
  std::vector<LaserEntry> table;
  std::int32_t bad = -1;
  ASSERT_TRUE(BuildLaserTable(&hardware, rings, 1, 16, &table, &bad));
  for (std::uint16_t i = 0; i < 16; ++i) EXPECT_EQ(table[i].ring, 256 + i);
  // The second build goes into the table already filled by the first. Its first 16 entries must be
  // replaced, because appending would leave the old values 256 + i in front.
  ASSERT_TRUE(BuildLaserTable(&hardware, rings, 0, 16, &table, &bad));
  for (std::uint16_t i = 0; i < 16; ++i) EXPECT_EQ(table[i].ring, i);
}

TEST(RingTableTest, LaserWithoutCorrectionGivesPointsAtTheOriginWithIntensityZero) {
  LidarHardwareConfig hardware = Hardware({-0.1f, 0.1f}, 2);  // lasers 2..39 missing
  const std::vector<std::int32_t> rings = BuildRingTable(&hardware);
  std::vector<LaserEntry> table;
  std::int32_t bad = -1;
  // Asks for 40 entries where the hardware describes two. Unlike a bad laser_ring, a missing
  // correction is no reason to refuse the table.
  ASSERT_TRUE(BuildLaserTable(&hardware, rings, 0, 40, &table, &bad));
  Fixture f(0, 0.5);
  // The fixture started with no lasers, so its context holds neither a usable pointer nor the
  // right count until Sync has run after this assignment.
  f.table = table;
  f.Sync();
  std::vector<std::uint8_t> p(1262, 0);
  p[4 + 3 * 9] = 0xC4;  // block 0, laser 9: raw 2500
  p[4 + 3 * 9 + 1] = 0x09;
  p[4 + 3 * 9 + 2] = 99;
  HesaiFrame frame;
  ASSERT_EQ(ReadHesaiFrame(kPandar40Layout, p.data(), p.size(), &frame), HesaiFrameStatus::kOk);
  LidarCloud cloud;
  DecodeHesaiPoints(frame, p.data(), f.context, &cloud);
  // Raw 2500 is 10 m, and the range filter judges that measured distance, not the resulting
  // coordinates. The point therefore stays although it lands on the origin. The other records hold
  // raw 0 and fall below the 0.5 m minimum.
  ASSERT_EQ(cloud.size(), 1u);
  EXPECT_EQ(cloud[0].x, 0.0f);
  EXPECT_EQ(cloud[0].y, 0.0f);
  EXPECT_EQ(cloud[0].z, 0.0f);
  // The reflectivity 99 is clamped to the upper bound of the missing correction, which is 0.
  EXPECT_EQ(cloud[0].intensity, 0.0f);
  EXPECT_EQ(cloud[0].ring, rings[0]);  // the ring of laser_ring 0
}

// One setting of laser 1's ring and of the laser count. The count fixes the length of the ring
// table, and laser_ring is an index into it, so the accepted range is 0 to num_lasers - 1.
struct RingRefusal {
  std::int32_t laser_ring;
  std::int32_t num_lasers;
  bool accepted;
};

class LaserRingTest : public ::testing::TestWithParam<RingRefusal> {};

TEST_P(LaserRingTest, RingOutsideTheTableIsRefused) {
  const RingRefusal c = GetParam();
  LidarHardwareConfig hardware = Hardware({0.0f, 0.1f}, c.num_lasers);
  hardware.laser_corrections[1].laser_ring = c.laser_ring;
  const std::vector<std::int32_t> rings = BuildRingTable(&hardware);
  std::vector<LaserEntry> table;
  std::int32_t bad = -1;
  EXPECT_EQ(BuildLaserTable(&hardware, rings, 0, 2, &table, &bad), c.accepted);
  if (!c.accepted) {
    // The output names the first laser that fails. With a count of 0 the ring table is empty, so
    // laser 0 already fails with its own ring 0; otherwise laser 0 is in range and laser 1, which
    // carries the tested value, is named.
    EXPECT_EQ(bad, c.num_lasers <= 0 ? 0 : 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, LaserRingTest,
                         ::testing::Values(RingRefusal{1, 2, true}, RingRefusal{2, 2, false},
                                           RingRefusal{-1, 2, false}, RingRefusal{0, 0, false}));

// ---------------------------------------------------------------------------
// Pandar40: 10 blocks of 124 bytes (marker, azimuth, 40 x 3), usec at 1250,
// date at 1256.

std::vector<std::uint8_t> Pandar40Packet() {
  // The size ends exactly with the date: 1256 + 6 = 1262. Distances and azimuths start as 0, so
  // with the fixture's default minimum range an untouched packet yields no points.
  std::vector<std::uint8_t> p(1262, 0);
  for (int b = 0; b < 10; ++b) {
    p[124 * b] = 0xEE;
    p[124 * b + 1] = 0xFF;
  }
  return p;
}

TEST(Pandar40Test, BlocksAtMultiplesOf124) {
  Fixture f(40);
  std::vector<std::uint8_t> p = Pandar40Packet();
  for (int b = 0; b < 10; ++b) {
    // The blocks step through quarter turns while the distance grows by 1 m per block (250 x
    // 0.004). Blocks that share an azimuth still differ in distance, so reading with a wrong
    // stride or in a wrong order shows up in the checks.
    Put16(p, 124 * b + 2, static_cast<std::uint16_t>(9000 * (b % 4)));
    Put16(p, 124 * b + 4 + 3 * 7, static_cast<std::uint16_t>(250 * (b + 1)));  // laser 7: (b + 1) m
    p[124 * b + 4 + 3 * 7 + 2] = static_cast<std::uint8_t>(10 + b);
  }
  HesaiFrame frame;
  ASSERT_EQ(ReadHesaiFrame(kPandar40Layout, p.data(), p.size(), &frame), HesaiFrameStatus::kOk);
  EXPECT_EQ(HesaiFirstAzimuth(frame, p.data()), 0);
  LidarCloud cloud;
  DecodeHesaiPoints(frame, p.data(), f.context, &cloud);
  ASSERT_EQ(cloud.size(), 10u);
  EXPECT_EQ(cloud.width, 10u);
  for (int b = 0; b < 10; ++b) {
    const float d = static_cast<float>(250 * (b + 1)) * 0.004f;
    const int a = 9000 * (b % 4);
    // x = -r cos(azimuth), y = r sin(azimuth) for a laser without corrections.
    EXPECT_FLOAT_EQ(cloud[b].x, -CosTable()[a] * d) << b;
    EXPECT_FLOAT_EQ(cloud[b].y, SinTable()[a] * d) << b;
    EXPECT_EQ(cloud[b].z, 0.0f);
    EXPECT_EQ(cloud[b].ring, 7);
    EXPECT_EQ(cloud[b].intensity, static_cast<float>(10 + b));
  }
}

struct RangeCase {
  std::uint16_t raw;
  double min_range;
  double max_range;
  bool kept;
};

class Pandar40RangeTest : public ::testing::TestWithParam<RangeCase> {};

TEST_P(Pandar40RangeTest, RangeFilterInDoublePrecision) {
  const RangeCase c = GetParam();
  Fixture f(40, c.min_range, c.max_range);
  std::vector<std::uint8_t> p = Pandar40Packet();
  Put16(p, 4, c.raw);  // block 0, laser 0
  for (int b = 1; b < 10; ++b) Put16(p, 124 * b + 2, 40000);  // blocks without table entry: no points
  HesaiFrame frame;
  ASSERT_EQ(ReadHesaiFrame(kPandar40Layout, p.data(), p.size(), &frame), HesaiFrameStatus::kOk);
  f.context.min_range_m = c.min_range;
  LidarCloud cloud;
  // Only laser 0 has a distance; the others (raw 0) pass only with min 0.
  DecodeHesaiPoints(frame, p.data(), f.context, &cloud);
  std::size_t at_distance = 0;
  // Block 0 has azimuth 0, where x is minus the distance. A nonzero x therefore marks the one
  // record with a measured distance, whatever else is in the cloud.
  for (const auto& point : cloud) at_distance += point.x != 0.0f;
  EXPECT_EQ(at_distance, c.kept ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, Pandar40RangeTest,
                         ::testing::Values(RangeCase{2500, 0.5, 10.0, true}, RangeCase{2500, 0.5, 9.99, false},
                                           RangeCase{25000, 0.5, 100.0, false},
                                           RangeCase{25000, 0.5, 100.001, true}));

TEST(Pandar40Test, DistanceOfRaw2500IsExactlyTenMetres) {
  // The float nearest to 0.004 is a little too large. Times 2500 the excess is rounded away, but
  // times 25000 it is more than half a float step at 100, so the product rounds up to the next
  // float. The limits in the range table depend on both results.
  EXPECT_EQ(2500.0f * 0.004f, 10.0f);
  EXPECT_GT(static_cast<double>(25000.0f * 0.004f), 100.0);
}

TEST(Pandar40Test, RawZeroPassesOnlyWithMinRangeZero) {
  for (const double min_range : {0.0, 0.5}) {
    Fixture f(40, min_range);
    std::vector<std::uint8_t> p = Pandar40Packet();
    HesaiFrame frame;
    ASSERT_EQ(ReadHesaiFrame(kPandar40Layout, p.data(), p.size(), &frame), HesaiFrameStatus::kOk);
    LidarCloud cloud;
    DecodeHesaiPoints(frame, p.data(), f.context, &cloud);
    // The minimum is inclusive, so with 0.0 each record of the empty packet counts: 10 blocks x 40
    // lasers = 400 points, all at distance 0.
    EXPECT_EQ(cloud.size(), min_range == 0.0 ? 400u : 0u);
  }
}

TEST(Pandar40Test, IntensityIsClampedToTheLasersBounds) {
  Fixture f(40);
  f.table[0].max_intensity = 200.0f;
  f.table[1].min_intensity = 10.0f;
  std::vector<std::uint8_t> p = Pandar40Packet();
  // Record n of block 0 starts at 4 + 3n, with the distance in two bytes and the reflectivity in
  // the third. Laser 0 thus has its reflectivity at 6 and laser 1 at 9. Both get 4 m so that the
  // range filter keeps them, and they appear in the cloud in laser order.
  Put16(p, 4, 1000);
  p[6] = 255;
  Put16(p, 7, 1000);
  p[9] = 3;
  HesaiFrame frame;
  ASSERT_EQ(ReadHesaiFrame(kPandar40Layout, p.data(), p.size(), &frame), HesaiFrameStatus::kOk);
  LidarCloud cloud;
  DecodeHesaiPoints(frame, p.data(), f.context, &cloud);
  ASSERT_GE(cloud.size(), 2u);
  EXPECT_EQ(cloud[0].intensity, 200.0f);
  EXPECT_EQ(cloud[1].intensity, 10.0f);
}

// Both ends belong to the window. A start above the end means a window through zero: 27000 to 9000
// takes 30000 and 500 but not 20000. Equal ends give an empty window, which even the azimuth 5000
// itself does not pass. Azimuth 36000 lies on the end of the full window but is dropped for want
// of a table entry.
struct WindowCase {
  std::int32_t start, end;
  std::uint16_t azimuth;
  bool passes;
};

class ViewWindowTest : public ::testing::TestWithParam<WindowCase> {};

TEST_P(ViewWindowTest, BlockPassesTheWindow) {
  const WindowCase c = GetParam();
  // With minimum range 0 the zero distances count as points, so a block yields either all its 40
  // lasers or none, and the ten equal azimuths make the result 400 or 0.
  Fixture f(40, 0.0);
  f.context.view_start = c.start;
  f.context.view_end = c.end;
  std::vector<std::uint8_t> p = Pandar40Packet();
  for (int b = 0; b < 10; ++b) Put16(p, 124 * b + 2, c.azimuth);
  HesaiFrame frame;
  ASSERT_EQ(ReadHesaiFrame(kPandar40Layout, p.data(), p.size(), &frame), HesaiFrameStatus::kOk);
  LidarCloud cloud;
  DecodeHesaiPoints(frame, p.data(), f.context, &cloud);
  EXPECT_EQ(cloud.size(), c.passes ? 400u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, ViewWindowTest,
                         ::testing::Values(WindowCase{9000, 27000, 9000, true}, WindowCase{9000, 27000, 27000, true},
                                           WindowCase{9000, 27000, 8999, false},
                                           WindowCase{9000, 27000, 27001, false},
                                           WindowCase{27000, 9000, 30000, true}, WindowCase{27000, 9000, 500, true},
                                           WindowCase{27000, 9000, 20000, false}, WindowCase{5000, 5000, 5000, false},
                                           WindowCase{0, 36000, 35999, true},
                                           WindowCase{0, 36000, 36000, false}));  // no table entry

// --- device time ---------------------------------------------------------

constexpr std::int64_t kEightHours = 8LL * 3600 * 1000000000;

std::uint64_t Pandar40DeviceTime(std::uint32_t usec, std::int64_t offset) {
  std::vector<std::uint8_t> p = Pandar40Packet();
  Put32(p, 1250, usec);
  PutDate(p, 1256, {24, 3, 15, 10, 20, 30});
  HesaiFrame frame;
  // The check is an EXPECT because ASSERT macros return without a value and so cannot be used in a
  // function that returns the stamp.
  EXPECT_EQ(ReadHesaiFrame(kPandar40Layout, p.data(), p.size(), &frame), HesaiFrameStatus::kOk);
  return HesaiDeviceTime(frame, p.data(), offset);
}

/// Runs `body` with the process's time zone set to `zone`.
template <class Body>
void InTimeZone(const char* zone, Body body) {
  const char* old = ::getenv("TZ");
  // The value is copied because the pointer from getenv may become invalid once setenv changes the
  // variable. The null test is kept apart from the copy so that a variable that was unset is unset
  // again afterwards, not left empty.
  const std::string saved = old != nullptr ? old : "";
  ::setenv("TZ", zone, 1);
  ::tzset();
  body();
  if (old != nullptr) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

TEST(HesaiDeviceTimeTest, DateIsUtcPlusTheConfiguredOffsetInEveryHostZone) {
  // In this POSIX notation the sign is reversed: CST-8 lies eight hours east of UTC, EST5EDT five
  // hours west with daylight saving. A conversion that went through local time would shift the
  // stamp in at least one of them.
  for (const char* zone : {"UTC0", "CST-8", "EST5EDT"}) {
    InTimeZone(zone, [] {
      // The date 2024-03-15 10:20:30 taken as UTC is 1710498030 s; the offset of 28800 s is added,
      // giving 1710526830 s. At this size doubles lie 256 ns apart. 123456000 ns is a multiple of
      // 256 and survives exactly, while 1000 ns goes to 4 x 256 = 1024.
      EXPECT_EQ(Pandar40DeviceTime(123456, kEightHours), 1710526830123456000ull);
      // Double precision: one microsecond comes out as 1024 ns.
      EXPECT_EQ(Pandar40DeviceTime(1, kEightHours), 1710526830000001024ull);
      EXPECT_EQ(Pandar40DeviceTime(0, 0), 1710498030000000000ull);
      EXPECT_EQ(Pandar40DeviceTime(0, -kEightHours), 1710469230000000000ull);
    });
  }
}

// ---------------------------------------------------------------------------
// Pandar64: header-driven, block b at 8 + b (2 + 3N), tail at 8 + B (2 + 3N).

std::vector<std::uint8_t> Pandar64Packet(std::uint8_t lasers, std::uint8_t blocks, std::uint8_t unit,
                                         std::size_t size = 0) {
  // A size of 0 selects the natural length, which is the blocks plus a 22-byte tail. For 64 lasers
  // and 6 blocks that is 8 + 6 x 194 + 22 = 1194. An explicit size leaves the header's counts as
  // they are, so the two can be made to disagree.
  const std::size_t tail = 8 + static_cast<std::size_t>(blocks) * (2 + 3 * lasers);
  std::vector<std::uint8_t> p(size != 0 ? size : tail + 22, 0);
  const std::uint8_t header[6] = {0xEE, 0xFF, lasers, blocks, 0, unit};
  // The copy is cut to the packet's length because some count cases ask for packets of 5 bytes or
  // 1 byte, shorter than the header itself.
  std::memcpy(p.data(), header, std::min<std::size_t>(p.size(), sizeof(header)));
  return p;
}

TEST(Pandar64Test, TailOf64By6StartsAt1172) {
  // The laser count comes from a header byte and can reach 255, so 256 entries cover any id that a
  // packet can announce.
  Fixture f(256);
  std::vector<std::uint8_t> p = Pandar64Packet(64, 6, 4);
  ASSERT_EQ(p.size(), 1194u);
  Put32(p, 1172 + 10, 123456);
  PutDate(p, 1172 + 16, {24, 3, 15, 10, 20, 30});
  for (int b = 0; b < 6; ++b) {
    Put16(p, 8 + b * 194, static_cast<std::uint16_t>(100 * b + 50));
    // Laser 63 fills the last three bytes of a block. In block 5 that record ends at byte 1171,
    // directly before the tail, so an error of one record in the block size would be seen here.
    Put16(p, 8 + b * 194 + 2 + 3 * 63, 2500);  // last laser of the block
  }
  HesaiFrame frame;
  ASSERT_EQ(ReadHesaiFrame(kPandar64Layout, p.data(), p.size(), &frame), HesaiFrameStatus::kOk);
  EXPECT_EQ(frame.tail, 1172u);
  EXPECT_EQ(HesaiFirstAzimuth(frame, p.data()), 50);
  EXPECT_EQ(HesaiDeviceTime(frame, p.data(), kEightHours), 1710526830123456000ull);
  LidarCloud cloud;
  DecodeHesaiPoints(frame, p.data(), f.context, &cloud);
  ASSERT_EQ(cloud.size(), 6u);
  for (const auto& point : cloud) EXPECT_EQ(point.ring, 63);
}

TEST(Pandar64Test, DistanceUnitScalesTheRawDistance) {
  for (const std::uint8_t unit : {4, 2}) {
    Fixture f(256);
    std::vector<std::uint8_t> p = Pandar64Packet(64, 6, unit);
    Put16(p, 8, 0);      // azimuth 0: x = -d
    Put16(p, 10, 2500);  // laser 0
    HesaiFrame frame;
    ASSERT_EQ(ReadHesaiFrame(kPandar64Layout, p.data(), p.size(), &frame), HesaiFrameStatus::kOk);
    LidarCloud cloud;
    DecodeHesaiPoints(frame, p.data(), f.context, &cloud);
    ASSERT_EQ(cloud.size(), 1u);
    // The header's unit is in millimetres per count: 2500 x 4 mm = 10 m and 2500 x 2 mm = 5 m. The
    // fixture's own resolution is the same in both runs and has no part in it.
    EXPECT_EQ(cloud[0].x, unit == 4 ? -10.0f : -5.0f);
  }
}

TEST(Pandar64Test, BadMarkerIsReported) {
  std::vector<std::uint8_t> p = Pandar64Packet(64, 6, 4);
  p[0] = 0xEF;
  HesaiFrame frame;
  EXPECT_EQ(ReadHesaiFrame(kPandar64Layout, p.data(), p.size(), &frame), HesaiFrameStatus::kBadMarker);
}

// A packet is long enough when it holds 8 + blocks x (2 + 3 x lasers) + 22 bytes; more is
// accepted. So 64 x 6 needs 1194 and passes with 1392 but not with 1193, 64 x 7 needs 1388, and 0
// x 0 needs 30. For 255 x 255 the need is 195615, far above the 1392 given.
struct CountCase {
  std::uint8_t lasers;
  std::uint8_t blocks;
  std::size_t size;
  HesaiFrameStatus status;
};

class Pandar64CountTest : public ::testing::TestWithParam<CountCase> {};

// The packet lives in a heap block of exactly its size, so that the
// AddressSanitizer build catches any read past it.
TEST_P(Pandar64CountTest, HeaderCountsAreCheckedAgainstTheDatagram) {
  const CountCase c = GetParam();
  std::vector<std::uint8_t> p = Pandar64Packet(c.lasers, c.blocks, 4, c.size);
  // Fills everything behind the header with a varying pattern so that azimuths and distances take
  // many values. It starts at 8 to leave the counts and the unit as they were set.
  for (std::size_t i = 8; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>(i * 7);
  std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[p.size()]);
  std::memcpy(exact.get(), p.data(), p.size());
  HesaiFrame frame;
  ASSERT_EQ(ReadHesaiFrame(kPandar64Layout, exact.get(), p.size(), &frame), c.status);
  if (c.status != HesaiFrameStatus::kOk) return;
  Fixture f(256, 0.0);
  LidarCloud cloud;
  DecodeHesaiPoints(frame, exact.get(), f.context, &cloud);
  // Called only for its reads of the tail, the part nearest to the end of the heap block; the
  // stamp itself means nothing with this pattern.
  HesaiDeviceTime(frame, exact.get(), 0);
  // An upper bound is all that can be checked, since the pattern also produces azimuths without a
  // table entry and distances beyond the 200 m maximum.
  EXPECT_LE(cloud.size(), static_cast<std::size_t>(c.lasers) * c.blocks);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Pandar64CountTest,
    ::testing::Values(CountCase{64, 6, 1194, HesaiFrameStatus::kOk}, CountCase{64, 6, 1193, HesaiFrameStatus::kTooShort},
                      CountCase{64, 6, 1392, HesaiFrameStatus::kOk}, CountCase{255, 255, 1392, HesaiFrameStatus::kTooShort},
                      CountCase{64, 7, 1194, HesaiFrameStatus::kTooShort}, CountCase{0, 0, 30, HesaiFrameStatus::kOk},
                      CountCase{0, 0, 29, HesaiFrameStatus::kTooShort}, CountCase{64, 6, 5, HesaiFrameStatus::kTooShort},
                      CountCase{64, 6, 1, HesaiFrameStatus::kTooShort}));

TEST(Pandar64Test, NoBlocksGiveNoPointsAndTheTailAtEight) {
  std::vector<std::uint8_t> p = Pandar64Packet(64, 0, 4);
  // With no blocks the tail starts at 8, which puts the microseconds at 8 + 10 and the date at 8 +
  // 16. The 5 microseconds are expected as 5120 ns, because 5000 is rounded to the nearest
  // multiple of 256.
  Put32(p, 18, 5);
  PutDate(p, 24, {24, 3, 15, 10, 20, 30});
  HesaiFrame frame;
  ASSERT_EQ(ReadHesaiFrame(kPandar64Layout, p.data(), p.size(), &frame), HesaiFrameStatus::kOk);
  EXPECT_EQ(frame.tail, 8u);
  EXPECT_EQ(HesaiDeviceTime(frame, p.data(), 0), 1710498030000005120ull);
  Fixture f(256, 0.0);
  LidarCloud cloud;
  DecodeHesaiPoints(frame, p.data(), f.context, &cloud);
  EXPECT_TRUE(cloud.empty());
}

TEST(Pandar64Test, YearByteAlwaysCountsFrom2000) {
  std::vector<std::uint8_t> p = Pandar64Packet(64, 0, 4);
  // The same byte value means a different year for kPandarQTLayout, where 124 reads as 2024. The
  // rule belongs to the layout, so it must not be unified between the two.
  PutDate(p, 24, {124, 1, 1, 0, 0, 0});
  HesaiFrame frame;
  ASSERT_EQ(ReadHesaiFrame(kPandar64Layout, p.data(), p.size(), &frame), HesaiFrameStatus::kOk);
  EXPECT_EQ(HesaiDeviceTime(frame, p.data(), 0), 4859740800000000000ull);  // 2124-01-01
}

// ---------------------------------------------------------------------------
// PandarQT: 4 blocks of 258 bytes from 12, unit byte at 9, usec at 1056, date
// at 1062.

std::vector<std::uint8_t> PandarQTPacket(std::size_t size = 1072) {
  // Data up to the last date byte takes 1062 + 6 = 1068 bytes; the default size adds four more
  // that the decoder does not need. Byte 9 set to 4 makes raw 2500 equal to 10 m.
  std::vector<std::uint8_t> p(size, 0);
  p[0] = 0xEE;
  p[1] = 0xFF;
  p[9] = 4;
  return p;
}

TEST(PandarQTTest, BlocksAt12Plus258AndFourByteRecords) {
  Fixture f(64);
  std::vector<std::uint8_t> p = PandarQTPacket();
  for (int b = 0; b < 4; ++b) {
    Put16(p, 12 + 258 * b, static_cast<std::uint16_t>(9000 * b));
    Put16(p, 12 + 258 * b + 2 + 4 * 5, 2500);  // laser 5, 10 m
    p[12 + 258 * b + 2 + 4 * 5 + 2] = 77;
    p[12 + 258 * b + 2 + 4 * 5 + 3] = 0xAB;  // the fourth byte is not read
  }
  HesaiFrame frame;
  ASSERT_EQ(ReadHesaiFrame(kPandarQTLayout, p.data(), p.size(), &frame), HesaiFrameStatus::kOk);
  LidarCloud cloud;
  DecodeHesaiPoints(frame, p.data(), f.context, &cloud);
  ASSERT_EQ(cloud.size(), 4u);
  // Azimuths 0, 9000, 18000 and 27000 with x = -r cos and y = r sin give -x, +y, +x and -y in
  // turn. Each check looks at the axis that carries the full distance, so a swapped axis or sign
  // fails.
  EXPECT_FLOAT_EQ(cloud[0].x, -10.0f);
  EXPECT_NEAR(cloud[1].y, 10.0f, 1e-5);
  EXPECT_NEAR(cloud[2].x, 10.0f, 1e-5);
  EXPECT_NEAR(cloud[3].y, -10.0f, 1e-5);
  for (const auto& point : cloud) {
    EXPECT_EQ(point.ring, 5);
    EXPECT_EQ(point.intensity, 77.0f);
  }
}

TEST(PandarQTTest, YearByte124IsTheSameYearAs24) {
  std::uint64_t stamps[2];
  int i = 0;
  // Both bytes stand for 2024, one counted from 2000 and the other from 1900.
  for (const std::uint8_t year : {24, 124}) {
    std::vector<std::uint8_t> p = PandarQTPacket();
    Put32(p, 1056, 123456);
    PutDate(p, 1062, {year, 3, 15, 10, 20, 30});
    HesaiFrame frame;
    ASSERT_EQ(ReadHesaiFrame(kPandarQTLayout, p.data(), p.size(), &frame), HesaiFrameStatus::kOk);
    stamps[i++] = HesaiDeviceTime(frame, p.data(), kEightHours);
  }
  EXPECT_EQ(stamps[0], 1710526830123456000ull);
  EXPECT_EQ(stamps[1], stamps[0]);
}

TEST(PandarQTTest, ShortAndPaddedPacketsDecodeAlike) {
  Fixture f(64);
  std::vector<std::uint8_t> full = PandarQTPacket(1072);
  for (std::size_t i = 12; i < 1044; ++i) full[i] = static_cast<std::uint8_t>(i * 13);
  // Replaces the pattern in the azimuth fields, which could otherwise exceed 35999 and make whole
  // blocks vanish from both clouds, leaving little to compare.
  for (int b = 0; b < 4; ++b) Put16(full, 12 + 258 * b, static_cast<std::uint16_t>(1000 * b));
  // Sets a byte that exists only in the longer packet, so a decoder that let the padding influence
  // the points would give different clouds.
  full[1068] = 0x55;
  std::vector<std::uint8_t> short_packet(full.begin(), full.begin() + 1068);
  LidarCloud clouds[2];
  int i = 0;
  for (const auto* p : {&short_packet, &full}) {
    HesaiFrame frame;
    ASSERT_EQ(ReadHesaiFrame(kPandarQTLayout, p->data(), p->size(), &frame), HesaiFrameStatus::kOk);
    DecodeHesaiPoints(frame, p->data(), f.context, &clouds[i++]);
  }
  ASSERT_EQ(clouds[0].size(), clouds[1].size());
  ASSERT_FALSE(clouds[0].empty());
  for (std::size_t k = 0; k < clouds[0].size(); ++k) {
    const LidarPointXYZIR& a = clouds[0][k];
    const LidarPointXYZIR& b = clouds[1][k];
    EXPECT_TRUE(a.x == b.x && a.y == b.y && a.z == b.z && a.intensity == b.intensity && a.ring == b.ring) << k;
  }
  HesaiFrame frame;
  // One byte less than 1068 cuts off the last byte of the date, so the packet is refused even
  // though its four blocks are complete.
  EXPECT_EQ(ReadHesaiFrame(kPandarQTLayout, full.data(), 1067, &frame), HesaiFrameStatus::kTooShort);
}

// ---------------------------------------------------------------------------
// Velodyne: 12 blocks of 100 bytes (flag, azimuth, 32 records of 3 bytes).

std::vector<std::uint8_t> VelodynePacket(std::uint16_t azimuth_step = 0, std::uint16_t first = 0) {
  // The 12 blocks take 1200 bytes and six more follow. Each block gets the flag 0xEEFF, stored as
  // FF EE, and an azimuth that wraps at 36000. A step of 0 gives no gap between blocks, so
  // interpolation leaves the azimuth as it is.
  std::vector<std::uint8_t> p(1206, 0);
  for (int k = 0; k < 12; ++k) {
    Put16(p, 100 * k, 0xEEFF);
    Put16(p, 100 * k + 2, static_cast<std::uint16_t>((first + azimuth_step * k) % 36000));
  }
  return p;
}

// ---------------------------------------------------------------------------
// Hardware values and what the Velodyne decoders make of them

/// A hardware record of `type` with the resolution and one correction for
/// every one of `lasers` lasers.
LidarHardwareConfig VelodyneHardware(const char* type, float resolution, std::int32_t lasers, const LaserCorrection& c) {
  LidarHardwareConfig hardware;
  hardware.lidar_type = type;
  hardware.distance_resolution_m = resolution;
  hardware.num_lasers = lasers;
  for (std::int32_t i = 0; i < lasers; ++i) {
    LaserCorrection laser = c;
    // The angle rises with the id, so the ring order equals the id order and fits laser_ring = i.
    // The cosine and sine are derived from the same angle, since the record stores them as
    // separate fields that must agree with it.
    laser.vert_correction = -0.25f + 0.01f * static_cast<float>(i);
    laser.cos_vert_correction = std::cos(laser.vert_correction);
    laser.sin_vert_correction = std::sin(laser.vert_correction);
    laser.laser_ring = i;
    hardware.laser_corrections[i] = laser;
  }
  return hardware;
}

// One hardware record and what should become of it. The type selects the bounds in the refusal
// check and the model selects the decoder, so the two must name the same lidar. The label also
// becomes the test's name and has to be unique, with only letters, digits and underscores.
struct HardwareBoundsCase {
  const char* label;
  const char* type;
  VelodyneModel model;
  std::int32_t lasers;
  float resolution;
  LaserCorrection correction;
  const char* refusal;  ///< the start of the refusal; null: taken
};

// GoogleTest finds this function by argument-dependent lookup and prints the label in place of a
// dump of the struct's bytes.
void PrintTo(const HardwareBoundsCase& c, std::ostream* os) { *os << c.label; }

LaserCorrection WithCorrection(float dist, float x, float y, float vert_offset, float horiz_offset, float focal_distance,
                               float focal_slope) {
  LaserCorrection c;
  // Switched on so that the two-point x and y corrections take part in the decoding; otherwise
  // extreme values for them would prove nothing.
  c.two_pt_correction_available = true;
  c.dist_correction = dist;
  c.dist_correction_x = x;
  c.dist_correction_y = y;
  c.vert_offset_correction = vert_offset;
  c.horiz_offset_correction = horiz_offset;
  c.focal_distance = focal_distance;
  c.focal_slope = focal_slope;
  return c;
}

class HardwareBoundsTest : public ::testing::TestWithParam<HardwareBoundsCase> {};

// Each extreme the hardware reader takes gives finite points within the
// calibration's range through the decoder, with intensities within the
// laser's span (a steep focal slope among them: the clamp keeps it there);
// each value beyond is refused naming the field and the bounds (it gave no
// point in range or points at an infinity).
TEST_P(HardwareBoundsTest, TakenExtremesGiveFinitePointsInRangeAndTheRestIsRefused) {
  const HardwareBoundsCase& c = GetParam();
  LidarHardwareConfig hardware = VelodyneHardware(c.type, c.resolution, c.lasers, c.correction);
  const std::string refusal = LidarHardwareRefusal(hardware, c.type);
  if (c.refusal != nullptr) {
    // A search limited to position 0 that must succeed there is a prefix test, so a message may
    // continue after the expected text. The function then returns, because a refused record is not
    // to be decoded.
    EXPECT_EQ(refusal.rfind(c.refusal, 0), 0u) << refusal;
    return;
  }
  ASSERT_EQ(refusal, "");
  const std::vector<std::int32_t> rings = BuildRingTable(&hardware);
  std::vector<LaserEntry> lasers;
  ASSERT_TRUE(BuildLaserTable(&hardware, rings, 0, static_cast<std::size_t>(c.lasers), &lasers, nullptr));
  DecodeContext context;
  context.lasers = lasers.data();
  context.laser_count = lasers.size();
  context.cos_table = CosTable();
  context.sin_table = SinTable();
  context.distance_resolution_m = hardware.distance_resolution_m;
  context.min_range_m = 0.5;
  // The comparison goes through std::string to compare the text; two plain C strings would be
  // compared by address.
  context.max_range_m = c.type == std::string("VLP16db") ? 100.0 : 200.0;
  context.view_start = 0;
  context.view_end = 36000;
  // Every raw count from 1 to 65535 in steps, every reflectivity.
  std::vector<std::uint8_t> packet = VelodynePacket(1000, 0);
  std::uint32_t n = 0;
  for (int k = 0; k < 12; ++k) {
    for (int r = 0; r < 32; ++r, ++n) {
      const std::size_t at = 100 * static_cast<std::size_t>(k) + 4 + 3 * static_cast<std::size_t>(r);
      // The counter n runs from 0 to 383, so the raw distance climbs in steps of 171 from 1 to
      // 65494. Adding 1 keeps out the raw 0 that the VLP-32C decoder skips.
      Put16(packet, at, static_cast<std::uint16_t>(1 + (n * 171) % 65535));
      // 37 has no common factor with 256, so the first 256 records already cover every
      // reflectivity from 0 to 255.
      packet[at + 2] = static_cast<std::uint8_t>((n * 37) % 256);
    }
  }
  LidarCloud cloud;
  ASSERT_TRUE(DecodeVelodyne(c.model, packet.data(), packet.size(), context, &cloud).ok());
  ASSERT_FALSE(cloud.points.empty());
  for (const auto& p : cloud.points) {
    ASSERT_TRUE(std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z) && std::isfinite(p.intensity));
    ASSERT_TRUE(p.intensity >= static_cast<float>(c.correction.min_intensity) &&
                p.intensity <= static_cast<float>(c.correction.max_intensity))
        << p.intensity;
  }
}

// Two-point correction is on but each of its terms is 0, which makes this the baseline for the
// cases that vary only the resolution or the intensities.
const LaserCorrection kPlain = WithCorrection(0, 0, 0, 0, 0, 0, 0);

LaserCorrection WithIntensities(std::int32_t min, std::int32_t max) {
  LaserCorrection c = kPlain;
  c.min_intensity = min;
  c.max_intensity = max;
  return c;
}

// The taken cases sit on the bounds: resolution 0.001 to 0.002 and corrections up to 50 either way
// for VLP16db, 0.002 to 0.004 and 100 for VeloView-VLP-32C. The focal slope has no such bound:
// -3.4e38 is taken, while 3.4e38 as dist_correction_x is refused. Fifteen corrections cover ids 0
// to 14, so laser 15 is the one reported missing.
INSTANTIATE_TEST_SUITE_P(
    Table, HardwareBoundsTest,
    ::testing::Values(
        HardwareBoundsCase{"vlp16_own_count", "VLP16db", VelodyneModel::kVlp16, 16, 0.002f, kPlain, nullptr},
        HardwareBoundsCase{"vlp16_half_count", "VLP16db", VelodyneModel::kVlp16, 16, 0.001f, kPlain, nullptr},
        HardwareBoundsCase{"vlp16_low_corrections", "VLP16db", VelodyneModel::kVlp16, 16, 0.001f,
                           WithCorrection(-50, -50, -50, -50, -50, -50, 0), nullptr},
        HardwareBoundsCase{"vlp16_high_corrections", "VLP16db", VelodyneModel::kVlp16, 16, 0.002f,
                           WithCorrection(50, 50, 50, 50, 50, 50, 0), nullptr},
        HardwareBoundsCase{"vlp16_steep_focal_slope", "VLP16db", VelodyneModel::kVlp16, 16, 0.002f,
                           WithCorrection(0, 0, 0, 0, 0, 0, 1.5f), nullptr},
        HardwareBoundsCase{"vlp16_steep_focal_slope_at_13_m", "VLP16db", VelodyneModel::kVlp16, 16, 0.002f,
                           WithCorrection(0, 0, 0, 0, 0, 13, 1.2f), nullptr},
        HardwareBoundsCase{"vlp16_saturating_focal_slope", "VLP16db", VelodyneModel::kVlp16, 16, 0.002f,
                           WithCorrection(0, 0, 0, 0, 0, 50, 100), nullptr},
        HardwareBoundsCase{"vlp16_largest_focal_slope", "VLP16db", VelodyneModel::kVlp16, 16, 0.002f,
                           WithCorrection(0, 0, 0, 0, 0, -50, -3.4e38f), nullptr},
        HardwareBoundsCase{"vlp32c_half_count", "VeloView-VLP-32C", VelodyneModel::kVlp32C, 64, 0.002f,
                           WithCorrection(-100, 100, -100, 100, -100, 100, -0.99609375f), nullptr},
        HardwareBoundsCase{"vlp32c_own_count", "VeloView-VLP-32C", VelodyneModel::kVlp32C, 64, 0.004f,
                           WithCorrection(100, -100, 100, -100, 100, -100, 0), nullptr},
        HardwareBoundsCase{"resolution_hundredfold", "VLP16db", VelodyneModel::kVlp16, 16, 0.2f, kPlain,
                           "\"distance_resolution_m\" is 0.2; it must be 0.001 to 0.002"},
        HardwareBoundsCase{"resolution_hundredth", "VeloView-VLP-32C", VelodyneModel::kVlp32C, 64, 2e-5f, kPlain,
                           "\"distance_resolution_m\" is 2e-05; it must be 0.002 to 0.004"},
        HardwareBoundsCase{"resolution_huge", "VLP16db", VelodyneModel::kVlp16, 16, 1e30f, kPlain,
                           "\"distance_resolution_m\" is 1e+30; it must be 0.001 to 0.002"},
        HardwareBoundsCase{"dist_correction_beyond", "VLP16db", VelodyneModel::kVlp16, 16, 0.002f,
                           WithCorrection(300.5f, 0, 0, 0, 0, 0, 0),
                           "laser 0: \"dist_correction\" is 300.5; it must be -50 to 50"},
        HardwareBoundsCase{"two_point_near_float_max", "VeloView-VLP-32C", VelodyneModel::kVlp32C, 64, 0.004f,
                           WithCorrection(0, 3.4e38f, 0, 0, 0, 0, 0),
                           "laser 0: \"dist_correction_x\" is 3.4e+38; it must be -100 to 100"},
        HardwareBoundsCase{"offset_huge", "VLP16db", VelodyneModel::kVlp16, 16, 0.002f,
                           WithCorrection(0, 0, 0, 1e30f, 0, 0, 0),
                           "laser 0: \"vert_offset_correction\" is 1e+30; it must be -50 to 50"},
        HardwareBoundsCase{"intensities_inverted", "VLP16db", VelodyneModel::kVlp16, 16, 0.002f,
                           WithIntensities(200, 100), "laser 0: \"min_intensity\" 200 is above \"max_intensity\" 100"},
        HardwareBoundsCase{"laser_left_out", "VLP16db", VelodyneModel::kVlp16, 15, 0.002f, kPlain,
                           "\"laser_corrections\" does not describe laser 15 of VLP16db"}),
    [](const ::testing::TestParamInfo<HardwareBoundsCase>& info) { return std::string(info.param.label); });

// The gap is the distance in azimuth to the next block, and the two sequences share it. The second
// starts half a gap later, 100 + 20 / 2 = 110, and channel 15 lies about 6 further on within a gap
// of 20, giving 106 and 116. From 35990 with gap 40 the sum is 36023, which the test reduces to
// 23.
struct FiringCase {
  std::int32_t azimuth, gap;
  int sequence, channel;
  std::int32_t expected;  // reduced modulo 36000
};

class Vlp16FiringTest : public ::testing::TestWithParam<FiringCase> {};

TEST_P(Vlp16FiringTest, AzimuthIsInterpolatedByFiringTime) {
  const FiringCase c = GetParam();
  EXPECT_EQ(Vlp16FiringAzimuth(c.azimuth, c.gap, c.sequence, c.channel) % kFullAngle, c.expected);
}

INSTANTIATE_TEST_SUITE_P(Table, Vlp16FiringTest,
                         ::testing::Values(FiringCase{100, 20, 0, 0, 100}, FiringCase{100, 20, 0, 15, 106},
                                           FiringCase{100, 20, 1, 0, 110}, FiringCase{100, 20, 1, 15, 116},
                                           FiringCase{35990, 40, 1, 15, 23}));

TEST(Vlp16Test, DecodedPointsLieAtTheInterpolatedAzimuths) {
  Fixture f(16, 0.5);
  std::vector<std::uint8_t> p = VelodynePacket(20, 100);
  // Block 0 lies at 100 and block 1 at 120, so the gap is 20 and the expected azimuths are the 106
  // and 116 of the firing table. A block's 32 records hold two sequences of 16 channels, which is
  // why channel 15 appears again at record 31 with the same ring.
  Put16(p, 4 + 3 * 15, 5000);         // block 0, sequence 0, channel 15
  Put16(p, 4 + 3 * (16 + 15), 5000);  // block 0, sequence 1, channel 15
  LidarCloud cloud;
  const VelodyneReport report = DecodeVelodyne(VelodyneModel::kVlp16, p.data(), p.size(), f.context, &cloud);
  ASSERT_TRUE(report.ok());
  ASSERT_EQ(cloud.size(), 2u);
  EXPECT_FLOAT_EQ(cloud[0].x, CosTable()[106] * 10.0f);
  EXPECT_FLOAT_EQ(cloud[0].y, -SinTable()[106] * 10.0f);
  EXPECT_FLOAT_EQ(cloud[1].x, CosTable()[116] * 10.0f);
  EXPECT_EQ(cloud[1].ring, 15);
}

TEST(Vlp16Test, WrongFlagInBlockFiveStopsThePacket) {
  Fixture f(16, 0.0);
  std::vector<std::uint8_t> p = VelodynePacket(10);
  // The flag of block 5 sits at 5 x 100. For this model 0xDDFF (56831) is an error that ends up in
  // the report, whereas the VLP-32C decoder reads it as the upper bank.
  Put16(p, 500, 0xDDFF);
  LidarCloud cloud;
  const VelodyneReport report = DecodeVelodyne(VelodyneModel::kVlp16, p.data(), p.size(), f.context, &cloud);
  EXPECT_FALSE(report.ok());
  EXPECT_EQ(report.bad_block, 5);
  EXPECT_EQ(report.bad_flag, 56831);
}

struct GeometryCase {
  std::uint16_t azimuth;
  float x, y;
};

class Vlp16GeometryTest : public ::testing::TestWithParam<GeometryCase> {};

TEST_P(Vlp16GeometryTest, TenMetresWithoutCorrections) {
  const GeometryCase c = GetParam();
  Fixture f(16, 0.5);
  std::vector<std::uint8_t> p = VelodynePacket(0, c.azimuth);
  Put16(p, 4, 5000);  // 5000 x 2 mm
  LidarCloud cloud;
  // In this decoder x = r cos and y = -r sin, so 9000 gives y = -10. The tolerance is needed
  // because the cosine of a float near 90 degrees is tiny but not 0.
  ASSERT_TRUE(DecodeVelodyne(VelodyneModel::kVlp16, p.data(), p.size(), f.context, &cloud).ok());
  ASSERT_EQ(cloud.size(), 1u);
  EXPECT_NEAR(cloud[0].x, c.x, 1e-5);
  EXPECT_NEAR(cloud[0].y, c.y, 1e-5);
  EXPECT_EQ(cloud[0].z, 0.0f);
}

INSTANTIATE_TEST_SUITE_P(Table, Vlp16GeometryTest,
                         ::testing::Values(GeometryCase{0, 10, 0}, GeometryCase{9000, 0, -10},
                                           GeometryCase{27000, 0, 10}));

TEST(Vlp16Test, BackwardAngleReusesThePreviousGapOrDropsTheBlock) {
  Fixture f(16, 0.0);
  std::vector<std::uint8_t> p = VelodynePacket(20, 1000);
  Put16(p, 2, 1050);  // block 1 (1020) lies 30 behind block 0: no gap yet, block 0 dropped
  LidarCloud cloud;
  const VelodyneReport report = DecodeVelodyne(VelodyneModel::kVlp16, p.data(), p.size(), f.context, &cloud);
  ASSERT_TRUE(report.ok());
  // An azimuth that runs backwards is noted as a pair, the block's own and the next one, and does
  // not make the report fail.
  ASSERT_EQ(report.overflow_count, 1u);
  EXPECT_EQ(report.overflows[0][0], 1050);
  EXPECT_EQ(report.overflows[0][1], 1020);
  // Blocks 1 to 11 each give 32 points, raw 0 included, because the minimum range is 0. Block 11
  // has no successor to measure a gap from and still counts, which relies on the gap carried over
  // from earlier blocks.
  EXPECT_EQ(cloud.size(), 11u * 32u);
}

TEST(Vlp16Test, ShortDatagramIsRefusedBeforeAnyRead) {
  Fixture f(16);
  std::vector<std::uint8_t> p = VelodynePacket();
  LidarCloud cloud;
  // The 12 blocks end at byte 1200, so 1199 is the largest length that cuts into them.
  EXPECT_TRUE(DecodeVelodyne(VelodyneModel::kVlp16, p.data(), 1199, f.context, &cloud).too_short);
  EXPECT_TRUE(cloud.empty());
}

TEST(Vlp16Test, IntensityWithoutFocalSlopeIsTheClampedReflectivity) {
  Fixture f(16, 0.0);
  f.table[0].max_intensity = 255.0f;
  f.table[1].min_intensity = 10.0f;
  std::vector<std::uint8_t> p = VelodynePacket();
  p[6] = 250;
  p[9] = 3;
  LidarCloud cloud;
  ASSERT_TRUE(DecodeVelodyne(VelodyneModel::kVlp16, p.data(), p.size(), f.context, &cloud).ok());
  EXPECT_EQ(cloud[0].intensity, 250.0f);
  EXPECT_EQ(cloud[1].intensity, 10.0f);
}

TEST(Vlp32CTest, AlternatingBanksGiveLowerAndUpperIds) {
  Fixture f(64, 0.0);
  std::vector<std::uint8_t> p = VelodynePacket(100);
  for (int k = 0; k < 12; ++k) {
    if (k % 2 == 1) Put16(p, 100 * k, 0xDDFF);
    for (int n = 0; n < 32; ++n) Put16(p, 100 * k + 4 + 3 * n, 1000);
  }
  LidarCloud cloud;
  ASSERT_TRUE(DecodeVelodyne(VelodyneModel::kVlp32C, p.data(), p.size(), f.context, &cloud).ok());
  ASSERT_EQ(cloud.size(), 12u * 32u);
  for (int k = 0; k < 12; ++k) {
    // The block's flag chooses the bank: 0xEEFF maps record n to laser n and 0xDDFF maps it to 32
    // + n. This is why the VLP-32C tests need 64 table entries.
    for (int n = 0; n < 32; ++n) EXPECT_EQ(cloud[32 * k + n].ring, (k % 2 == 1 ? 32 : 0) + n);
  }
}

TEST(Vlp32CTest, DistanceZeroIsSkippedEvenWithMinRangeZero) {
  // The minimum lies below 0 so that the range filter alone would keep a distance of 0. The single
  // remaining point shows that this decoder skips raw 0 before filtering, unlike the VLP-16
  // decoder, which turns such records into points.
  Fixture f(64, -1.0);
  std::vector<std::uint8_t> p = VelodynePacket();
  Put16(p, 4 + 3 * 4, 700);
  Put16(p, 0, 0xCCFF);  // any other flag reads as the lower bank
  LidarCloud cloud;
  ASSERT_TRUE(DecodeVelodyne(VelodyneModel::kVlp32C, p.data(), p.size(), f.context, &cloud).ok());
  ASSERT_EQ(cloud.size(), 1u);
  EXPECT_EQ(cloud[0].ring, 4);
}

TEST(Vlp32CTest, TwoPointTermsOffGiveThePlainFormulas) {
  Fixture f(64, 0.0);
  f.table[0] = Laser(0.1f, -0.05f, 0);
  f.table[0].vert_offset = 0.02f;
  f.table[0].horiz_offset = 0.03f;
  std::vector<std::uint8_t> p = VelodynePacket(0, 4500);
  Put16(p, 4, 4000);
  LidarCloud cloud;
  ASSERT_TRUE(DecodeVelodyne(VelodyneModel::kVlp32C, p.data(), p.size(), f.context, &cloud).ok());
  ASSERT_EQ(cloud.size(), 1u);
  const LaserEntry& e = f.table[0];
  const float d = 4000.0f * 0.002f;
  // These are the angle difference formulas: c is the cosine and s the sine of the azimuth minus
  // the laser's rotation.
  const float c = CosTable()[4500] * e.cos_rot + SinTable()[4500] * e.sin_rot;
  const float s = SinTable()[4500] * e.cos_rot - CosTable()[4500] * e.sin_rot;
  // The comparison is exact, so the expressions here have to perform the same float operations in
  // the same order as the decoder. Regrouping either side can change the last bit and fail the
  // test.
  EXPECT_EQ(cloud[0].x, c * (d * e.cos_vert - e.vert_offset * e.sin_vert) + s * e.horiz_offset);
  EXPECT_EQ(cloud[0].y, c * e.horiz_offset - s * (d * e.cos_vert - e.vert_offset * e.sin_vert));
  EXPECT_EQ(cloud[0].z, d * e.sin_vert + e.vert_offset * e.cos_vert);
}

TEST(Vlp32CTest, AzimuthBeyondTheTableDropsTheBlock) {
  Fixture f(64, 0.0);
  std::vector<std::uint8_t> p = VelodynePacket();
  // The tables end at 35999, so 36000 is the first index outside them. Blocks 0 and 1 both carry a
  // distance for laser 0, and only the one from block 1 may arrive.
  Put16(p, 2, 36000);
  Put16(p, 4, 1000);
  Put16(p, 104, 1000);
  LidarCloud cloud;
  ASSERT_TRUE(DecodeVelodyne(VelodyneModel::kVlp32C, p.data(), p.size(), f.context, &cloud).ok());
  EXPECT_EQ(cloud.size(), 1u);
}

}  // namespace
}  // namespace lidar
}  // namespace sensor
}  // namespace orvanta
