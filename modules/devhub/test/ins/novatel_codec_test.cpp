// Framing and decoding of Novatel binary logs as pure functions over bytes.
#include "parser/ins/novatel_codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "devhub/testing/novatel_frames.h"

namespace orvanta {
namespace sensor {
namespace novatel {
namespace {

using orvanta::testing::Concat;
using orvanta::testing::Frame;
using Bytes = std::vector<std::uint8_t>;

// This CRC starts from 0 and is not inverted at the end, unlike the common CRC-32 with the same
// polynomial. That is why empty input gives 0, and why a stock CRC-32 routine cannot simply
// replace it.
TEST(NovatelCrc, KnownValuesAndAgreementWithTableCrc) {
  const std::string check = "123456789";
  EXPECT_EQ(ComputeCrc32(reinterpret_cast<const std::uint8_t*>(check.data()), check.size()), 0x2DFD2D88u);
  EXPECT_EQ(ComputeCrc32(nullptr, 0), 0u);
  EXPECT_EQ(orvanta::testing::ReferenceCrc32(reinterpret_cast<const std::uint8_t*>(check.data()), check.size()),
            0x2DFD2D88u);
  // Falling values from 255 to 0, so the 256-byte run feeds each possible byte value through the
  // CRC once.
  Bytes all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(255 - i);
  for (std::size_t n : {1u, 2u, 7u, 28u, 256u}) {
    EXPECT_EQ(ComputeCrc32(all.data(), n), orvanta::testing::ReferenceCrc32(all.data(), n)) << n;
  }
  EXPECT_EQ(Crc32Step(0), 0u);
  EXPECT_EQ(Crc32Step(1), 0x77073096u);  // first nonzero entry of the usual table
}

TEST(NovatelCrc, EqualsTheBitwiseFormOnRandomBuffersOfEveryLengthAndAlignment) {
  // A fixed seed makes a failure repeatable.
  std::mt19937 random(20261214);
  // The 8 spare bytes leave room for the shifted starts below; the longest read ends at 3 + 4096 =
  // 4099 of 4104.
  Bytes bytes(4096 + 8);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
  const auto bitwise = [](const std::uint8_t* data, std::size_t length) {
    std::uint32_t crc = 0;
    // The reference takes one byte at a time: the low byte of `crc ^ data[i]` selects the step
    // value, and the rest of the CRC moves down by 8 bits.
    for (std::size_t i = 0; i < length; ++i) crc = (crc >> 8) ^ Crc32Step((crc ^ data[i]) & 0xFFu);
    return crc;
  };
  // Eight start offsets and all lengths up to 300 cover unaligned starts and leftover tails, which
  // is where a CRC that takes several bytes per round would go wrong.
  for (std::size_t offset = 0; offset < 8; ++offset) {
    for (std::size_t length = 0; length <= 300; ++length) {
      ASSERT_EQ(ComputeCrc32(bytes.data() + offset, length), bitwise(bytes.data() + offset, length))
          << "offset " << offset << " length " << length;
    }
  }
  EXPECT_EQ(ComputeCrc32(bytes.data() + 3, 4096), bitwise(bytes.data() + 3, 4096));
}

/// Runs the frame search the way the parser's chunk loop does over a byte
/// stream: ids of the frames found, the number of rejections, and the bytes
/// left waiting.
struct Walk {
  std::vector<std::uint16_t> ids;
  int rejected = 0;
  std::size_t left = 0;
};
Walk WalkStream(const Bytes& bytes) {
  Walk walk;
  std::size_t head = 0;
  while (true) {
    const FrameScan scan = ScanFrame(bytes.data() + head, bytes.size() - head);
    if (scan.status == ScanStatus::kFrame) {
      // The offset is needed because the scan may have skipped garbage in front of the sync.
      walk.ids.push_back(ReadLayout<BinaryHeader>(bytes.data() + head + scan.frame_offset).message_id);
    } else if (scan.status == ScanStatus::kReject) {
      ++walk.rejected;
    }
    // Applied for each status, kNeedMore included, and therefore before the break: a scan that
    // finds no frame can still discard leading bytes. Frames and rejections must consume at least
    // one byte, or this loop would not end.
    head += scan.consume;
    if (scan.status == ScanStatus::kNeedMore) break;
  }
  walk.left = bytes.size() - head;
  return walk;
}

Bytes InspvaFrame(double seconds = 0.0) {
  orvanta::testing::InspvaFields f;
  f.seconds = seconds;
  return Frame(INSPVA, orvanta::testing::InspvaBody(f));
}

TEST(NovatelScan, EveryTruncationOfAFrameWaitsWithoutRejection) {
  const Bytes frame = InspvaFrame();
  ASSERT_EQ(frame.size(), 28u + 88u + 4u);
  // Runs through the cuts 0 to 119 of a 120-byte frame. The note changes at 3 bytes (sync
  // complete), 28 (header complete) and 116 (body complete); a cut of 27 is a short header, 28 a
  // short body.
  for (std::size_t cut = 0; cut < frame.size(); ++cut) {
    SCOPED_TRACE(cut);
    const FrameScan scan = ScanFrame(frame.data(), cut);
    EXPECT_EQ(scan.status, ScanStatus::kNeedMore);
    EXPECT_EQ(scan.consume, 0u) << "no byte of a partial frame may be dropped";
    // Stays in force for cuts 116 to 119, where only CRC bytes are missing.
    ScanNote expected = ScanNote::kShortCrc;
    if (cut < 3) {
      expected = ScanNote::kNoSync;
    } else if (cut < 28) {
      expected = ScanNote::kShortHeader;
    } else if (cut < 28 + 88) {
      expected = ScanNote::kShortBody;
    }
    EXPECT_EQ(scan.note, expected);
    // `needed` must exceed what is there, or a caller waiting for that many bytes would scan again
    // without progress. It must not exceed the frame either, or a complete frame would be held
    // back until later data arrives.
    EXPECT_GT(scan.needed, cut);
    EXPECT_LE(scan.needed, frame.size());
  }
  const FrameScan whole = ScanFrame(frame.data(), frame.size());
  EXPECT_EQ(whole.status, ScanStatus::kFrame);
  EXPECT_EQ(whole.consume, frame.size());
}

TEST(NovatelScan, StreamsOfFramesGarbageAndDamage) {
  const Bytes a = InspvaFrame(1.0);
  const Bytes b = Frame(RAWIMUX, orvanta::testing::RawimuxBody({}));
  Bytes corrupted = InspvaFrame(2.0);
  // Byte 40 lies 12 bytes into the body, so the header still reads correctly and only the CRC
  // reveals the damage.
  corrupted[40] ^= 0x01;
  Bytes non_binary = InspvaFrame(3.0);
  non_binary[6] = 0x20;  // ASCII format bits
  // A false sync whose "header" announces a long body that swallows the next frames.
  Bytes false_sync = {0xAA, 0x44, 0x12, 28, 0xFB, 0x01, 0, 0, 0x00, 0x01};
  // Pads the header to its 28 bytes. Its length field is bytes 8 and 9, low byte first: 0x00, 0x01
  // means 256, so the scan needs 28 + 256 + 4 = 288 bytes before it can check the CRC.
  false_sync.resize(28, 0);
  // Holds pieces of the sync pattern, 0xAA without 0x44 after it and 0x44 0x12 without 0xAA before
  // it. They are skipped and do not count as rejections.
  const Bytes garbage = {'#', 'I', 'N', 'S', 0xAA, 0x00, 0x44, 0x12};

  struct Case {
    const char* name;
    Bytes stream;
    std::vector<std::uint16_t> ids;
    int rejected;
  };
  // In the last case a frame breaks off after 30 bytes while its header still promises 120. The
  // scan takes 90 bytes of the next frame as the missing part and the CRC fails. Dropping the
  // whole 120 bytes would lose that next frame; dropping just the sync lets the search reach it at
  // byte 30.
  const std::vector<Case> cases = {
      {"two frames in one chunk", Concat({a, b}), {INSPVA, RAWIMUX}, 0},
      {"garbage before a frame", Concat({garbage, a}), {INSPVA}, 0},
      {"CRC mismatch drops only that frame", Concat({corrupted, a, b}), {INSPVA, RAWIMUX}, 1},
      {"non-binary header drops only its sync", Concat({non_binary, b}), {RAWIMUX}, 1},
      {"frame inside a damaged one is still found", Concat({Bytes(corrupted.begin(), corrupted.begin() + 30), a}),
       {INSPVA}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Walk walk = WalkStream(c.stream);
    EXPECT_EQ(walk.ids, c.ids);
    EXPECT_EQ(walk.rejected, c.rejected);
    // Each stream ends with a complete frame, so nothing may be left waiting.
    EXPECT_EQ(walk.left, 0u);
  }

  // The false sync waits for its announced 256-byte body; once that many
  // bytes are there its CRC fails, only its sync goes, and the frames it
  // swallowed are found.
  const Bytes swallowed = Concat({false_sync, a, b, Bytes(200, 0)});
  // The 200 zeros bring the stream past the 288 bytes the false header asks for, whatever the size
  // of `b`: 28 + 120 + 200 is already 348. With less data the scan would keep waiting and find
  // neither frame.
  const Walk walk = WalkStream(swallowed);
  EXPECT_EQ(walk.ids, (std::vector<std::uint16_t>{INSPVA, RAWIMUX}));
  EXPECT_EQ(walk.rejected, 1);
}

// Without a sync, only a tail that could still become one is kept, at most 2 bytes. 0xAA 0x44 may
// be completed by the next chunk, 0xAA 0x45 cannot, and of 0xAA 0xAA only the second byte can
// start a sync. So noise does not pile up in the parser's buffer.
TEST(NovatelScan, BytesWithoutSyncStayBounded) {
  struct Case {
    Bytes bytes;
    std::size_t kept;
  };
  const std::vector<Case> cases = {
      {{}, 0},
      {Bytes(5000, '$'), 0},
      {{'a', 'b', 0xAA}, 1},
      {{'a', 0xAA, 0x44}, 2},
      {{'a', 0xAA, 0x45}, 0},
      {{0xAA, 0xAA}, 1},
  };
  for (const auto& c : cases) {
    // For the empty case `data()` may be null, so a length of 0 must be handled without reading.
    const FrameScan scan = ScanFrame(c.bytes.data(), c.bytes.size());
    EXPECT_EQ(scan.status, ScanStatus::kNeedMore);
    EXPECT_EQ(scan.note, ScanNote::kNoSync);
    EXPECT_EQ(c.bytes.size() - scan.consume, c.kept);
  }
}

template <class Layout>
Layout Read(const Bytes& body) {
  // Ties the test's body builders to the codec's layouts; a field of the wrong width on either
  // side shows up here as a size mismatch.
  EXPECT_EQ(body.size(), sizeof(Layout));
  return ReadLayout<Layout>(body.data());
}

TEST(NovatelDecode, InspvaQualityAnglesAndFields) {
  const std::vector<std::pair<std::uint32_t, std::int32_t>> statuses = {
      {3, 200}, {1, 100}, {2, 100}, {6, 100}, {7, 100}, {0, 0}, {4, 0}, {8, 0}};
  for (const auto& s : statuses) {
    orvanta::testing::InspvaFields f;
    f.status = s.first;
    // A fresh record per status, so a value left by the previous round cannot pass for a result.
    Ins ins;
    ApplyInspva(Read<InspvaBody>(orvanta::testing::InspvaBody(f)), 0.0, &ins);
    EXPECT_EQ(ins.status, s.second) << s.first;
  }
  orvanta::testing::InspvaFields f;
  f.lat = 31.5;
  f.lon = 121.25;
  f.height = 12.5;
  f.vn = 1.0;
  f.ve = 2.0;
  f.vu = -0.5;
  f.roll = 90.0;
  f.pitch = -45.0;
  f.azimuth = 270.0;
  Ins ins;
  // The log carries degrees and the record radians. Azimuth 270 becomes 3*pi/2, about 4.712, and
  // not -pi/2; only the dual antenna heading is wrapped.
  ApplyInspva(Read<InspvaBody>(orvanta::testing::InspvaBody(f)), 42.0, &ins);
  EXPECT_DOUBLE_EQ(ins.azimuth, 4.71238898038469);  // not wrapped
  EXPECT_DOUBLE_EQ(ins.roll, M_PI / 2);
  EXPECT_DOUBLE_EQ(ins.pitch, -M_PI / 4);
  EXPECT_EQ(ins.lat, 31.5);
  EXPECT_EQ(ins.lon, 121.25);
  EXPECT_EQ(ins.height, 12.5);
  EXPECT_EQ(ins.vn, 1.0);
  EXPECT_EQ(ins.ve, 2.0);
  EXPECT_EQ(ins.vu, -0.5);
  EXPECT_EQ(ins.time, 42.0);
}

// Angles above 180 degrees have a full turn taken off: 270 becomes -90 degrees, or -pi/2, and 359
// becomes -1 degree. The range is half open, with +pi allowed and -pi not. Pitch and the heading
// deviation are converted to radians as well.
TEST(NovatelDecode, DualAntennaHeadingIsWrappedIntoPlusMinusPi) {
  const std::vector<std::pair<float, float>> cases = {
      {270.0f, static_cast<float>(-M_PI / 2)}, {90.0f, static_cast<float>(M_PI / 2)}, {359.0f, static_cast<float>(-M_PI / 180)},
      {0.0f, 0.0f}};
  for (const auto& c : cases) {
    orvanta::testing::HeadingFields f;
    f.heading = c.first;
    f.pitch = 1.0f;
    f.heading_sd = 0.5f;
    DualAntennaHeading h;
    ApplyDualAntennaHeading(Read<DualAntennaHeadingBody>(orvanta::testing::HeadingBody(f)), 1.0, &h);
    EXPECT_NEAR(h.heading, c.second, 1e-6) << c.first;  // float resolution near 2*pi
    EXPECT_GT(h.heading, static_cast<float>(-M_PI));
    EXPECT_LE(h.heading, static_cast<float>(M_PI));
    EXPECT_FLOAT_EQ(h.pitch, static_cast<float>(M_PI / 180));
    EXPECT_FLOAT_EQ(h.heading_sd, static_cast<float>(0.5 * M_PI / 180));
    EXPECT_EQ(h.status, 200);
  }
  orvanta::testing::HeadingFields bad;
  // A non-zero solution status makes the heading unusable, and the record reports that as status
  // 0.
  bad.solution_status = 1;
  DualAntennaHeading h;
  ApplyDualAntennaHeading(Read<DualAntennaHeadingBody>(orvanta::testing::HeadingBody(bad)), 1.0, &h);
  EXPECT_EQ(h.status, 0);
}

// Track counts clockwise from north, so east is speed * sin(track) and north is speed *
// cos(track): 10 at 270 degrees gives ve = -10 and vn = 0. The tolerance is there because sine and
// cosine of these angles in radians are not exactly 0.
TEST(NovatelDecode, BestGnssVelocityFromSpeedAndTrack) {
  struct Case {
    double track, ve, vn;
  };
  for (const Case c : {Case{90.0, 10.0, 0.0}, Case{0.0, 0.0, 10.0}, Case{180.0, 0.0, -10.0}, Case{270.0, -10.0, 0.0}}) {
    orvanta::testing::BestGnssVelFields f;
    f.horizontal_speed = 10.0;
    f.track = c.track;
    f.vertical_speed = 0.25;
    Gnss gnss;
    // Position and velocity come in separate logs but share one Gnss record, so each decoder may
    // write only its own half. These preset values would expose an overwrite.
    gnss.status = 103;
    gnss.lat = 5.0;
    ApplyBestGnssVel(Read<BestGnssVelBody>(orvanta::testing::BestGnssVelBody(f)), 7.0, &gnss);
    EXPECT_NEAR(gnss.ve, c.ve, 1e-12) << c.track;
    EXPECT_NEAR(gnss.vn, c.vn, 1e-12) << c.track;
    EXPECT_EQ(gnss.vu, 0.25);
    EXPECT_EQ(gnss.ve_sd, 0.02);
    EXPECT_EQ(gnss.vn_sd, 0.02);
    EXPECT_EQ(gnss.vu_sd, 0.1);
    EXPECT_EQ(gnss.time, 7.0);
    EXPECT_EQ(gnss.status, 103) << "velocity leaves the position part alone";
    EXPECT_EQ(gnss.lat, 5.0);
  }
}

TEST(NovatelDecode, BestGnssPositionQualityTable) {
  const std::vector<std::pair<std::vector<std::uint32_t>, std::int32_t>> table = {
      {{5, 6, 48, 49, 50, 56}, 200},
      {{4, 32, 33, 34, 51, 55}, 103},
      {{20, 57, 58, 59, 64, 65, 68, 69, 73, 74}, 102},
      {{17, 18, 52, 54}, 101},
      {{16, 53}, 100},
      {{19}, 1},
      {{0, 1, 8, 75, 1000}, 0},
  };
  for (const auto& row : table) {
    for (std::uint32_t type : row.first) {
      EXPECT_EQ(PositionQuality(0, type), row.second) << type;
      // A non-zero solution status overrides the position type, even one that would otherwise give
      // 200.
      EXPECT_EQ(PositionQuality(1, type), 0) << type;
    }
  }
  orvanta::testing::BestGnssPosFields f;
  f.lat = 31.0;
  f.lon = 121.0;
  f.height_msl = 10.0;
  f.undulation = 2.5f;
  f.lat_sd = 0.25f;
  f.lon_sd = 0.5f;
  f.height_sd = 0.75f;
  f.used = 17;
  Gnss gnss;
  gnss.ve = 3.0;
  ApplyBestGnssPos(Read<BestGnssPosBody>(orvanta::testing::BestGnssPosBody(f)), 9.0, &gnss);
  EXPECT_EQ(gnss.status, 200);
  // Mean sea level height plus undulation: 10.0 + 2.5. The float inputs of this test are exact in
  // binary, so the comparisons after widening to double can be exact too.
  EXPECT_EQ(gnss.height, 12.5);
  EXPECT_EQ(gnss.lat_sd, 0.25);
  EXPECT_EQ(gnss.lon_sd, 0.5);
  EXPECT_EQ(gnss.height_sd, 0.75);
  EXPECT_EQ(gnss.satellites, 17);
  EXPECT_EQ(gnss.time, 9.0);
  EXPECT_EQ(gnss.ve, 3.0) << "position leaves the velocity part alone";
}

TEST(NovatelDecode, RawImuScalesSignsAndErrors) {
  ImuScale scale;
  ASSERT_TRUE(LookupImuScale(1, &scale));
  orvanta::testing::RawimuxFields f;
  f.x_acc = 1000;
  // The log carries the y axis negated and the decoder turns it back: raw 1000 here becomes a
  // negative acc_y, and raw -100 for the gyro a positive gyro_y.
  f.minus_y_acc = 1000;
  f.z_acc = -2000;
  f.x_gyro = 100;
  f.minus_y_gyro = -100;
  f.z_gyro = 7;
  Imu imu;
  ApplyRawimux(Read<RawimuxBody>(orvanta::testing::RawimuxBody(f)), scale, 3.0, &imu);
  // Raw count times the scale of IMU type 1: 1000 * 2.2709369659423828e-07.
  EXPECT_DOUBLE_EQ(imu.acc_x, 0.00022709369659423828);
  EXPECT_DOUBLE_EQ(imu.acc_y, -0.00022709369659423828);
  EXPECT_DOUBLE_EQ(imu.acc_z, -2000 * 2.2709369659423828e-07);
  EXPECT_DOUBLE_EQ(imu.gyro_x, 100 * 1.1641532182693481e-08);
  EXPECT_DOUBLE_EQ(imu.gyro_y, 100 * 1.1641532182693481e-08);
  EXPECT_DOUBLE_EQ(imu.gyro_z, 7 * 1.1641532182693481e-08);
  EXPECT_EQ(imu.status, 100);
  EXPECT_EQ(imu.time, 3.0);

  // Either of the two lowest bits marks the sample as bad, while 4, the next bit, does not. `imu`
  // is reused, so the status has to be written on each call, down to 0 and back up to 100.
  for (std::uint8_t info : {1, 2, 3}) {
    f.info = info;
    ApplyRawimux(Read<RawimuxBody>(orvanta::testing::RawimuxBody(f)), scale, 3.0, &imu);
    EXPECT_EQ(imu.status, 0) << int(info);
  }
  f.info = 4;
  ApplyRawimux(Read<RawimuxBody>(orvanta::testing::RawimuxBody(f)), scale, 3.0, &imu);
  EXPECT_EQ(imu.status, 100);

  // Every listed type has factors within the documented span; others have none.
  const std::vector<int> known = {1, 4, 8, 11, 12, 13, 19, 26, 27, 28, 31, 32, 33, 34, 38, 39, 41, 52, 56, 58};
  // Tries each value the type byte can take, so a type added to the lookup but not to `known`, or
  // removed from it, fails here.
  for (int type = 0; type < 256; ++type) {
    const bool listed = std::find(known.begin(), known.end(), type) != known.end();
    ImuScale s;
    EXPECT_EQ(LookupImuScale(static_cast<std::uint8_t>(type), &s), listed) << type;
    if (listed) {
      EXPECT_GE(s.accel, 2.992752075130615e-08) << type;
      EXPECT_LE(s.accel, 0.01220703125) << type;
      EXPECT_GT(s.gyro, 0.0) << type;
    }
  }
  ASSERT_TRUE(LookupImuScale(8, &scale));
  EXPECT_EQ(scale.accel, 0.01220703125);
  EXPECT_EQ(scale.gyro, 6.6579027251980954e-06);
}

TEST(NovatelDecode, GpsTimeToUnix) {
  // 2000 weeks of 604800 s are 1209600000 s. Adding 315964800, the Unix time of the GPS epoch, and
  // taking off 18 leap seconds gives 1525564782, so the constant already contains the leap seconds
  // and must change when their number does.
  EXPECT_EQ(GpsSeconds(2000, 0.0) + kGpsToUnixSeconds, 1525564782.0);
  BinaryHeader header{};
  header.gps_week = 2000;
  // The header counts milliseconds into the week: 1500 adds 1.5 s to the value above.
  header.gps_milliseconds = 1500;
  EXPECT_DOUBLE_EQ(HeaderGpsSeconds(header) + kGpsToUnixSeconds, 1525564783.5);
}

}  // namespace
}  // namespace novatel
}  // namespace sensor
}  // namespace orvanta
