/*
 * Builds synthetic sensor traffic for a short drive and writes it as record files, a replay list
 * and a matching sensor configuration folder. Values are pure functions of the time since the
 * lead-in or of the revolution number, mostly in integer arithmetic, so the same arguments give
 * the same bytes. BuildTraffic assembles one list of stamped entries per topic; WriteDemoData
 * stores these lists, and ItemsInSpan walks the same lists to predict what a time window holds.
 * The timing rules of the topic builders and the counting rules of ItemsInSpan therefore have to
 * change together. WriteDemoConfig is independent of the traffic but shares the lidar types and
 * names and the radar model with it.
 */
#include "demo_traffic.h"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

#include "common/record_file_writer.h"
#include "devhub/data_type.h"
#include "devhub/sensor/lidar_sensor.h"
#include "groundwork/byte_order.h"

namespace orvanta {
namespace demo {
namespace {

using bytes::StoreLe16;
using bytes::StoreLe32;

constexpr std::uint64_t kMs = 1000000ULL;
// One CAN cycle every 10 ms. AppendVehicleFrames derives its slower rates with remainders of whole
// milliseconds, so this step has to divide 20, 100 and 1000 ms or those frames come less often
// than intended.
constexpr std::uint64_t kCanStepNs = 10 * kMs;

// Lidar packet layouts (offsets of the wire formats the parsers read).
constexpr std::uint32_t kPandar40Lasers = 40;
// Ten blocks of 124 bytes end at byte 1240. The bytes from there to the microsecond field at 1250,
// and the two between that field and the date at 1256, stay zero.
constexpr std::uint32_t kPandar40Blocks = 10;
constexpr std::uint32_t kPandar40BlockSize = 124;  // marker, azimuth, 40 x (distance, intensity)
constexpr std::uint32_t kPandar40UsecAt = 1250;
constexpr std::uint32_t kPandar40DateAt = 1256;
constexpr std::uint32_t kVlpBlocks = 12;
// Two bytes of flag, two of azimuth and 32 records of three bytes make 100, so twelve blocks end
// exactly at 1200, where the stamp begins.
constexpr std::uint32_t kVlpBlockSize = 100;  // flag, azimuth, 32 x (distance, reflectivity)
constexpr std::uint32_t kVlpStampAt = 1200;
// Azimuths count hundredths of a degree. The packet builders divide this share again by their
// block count in integers, so a packet count that leaves a remainder would open small gaps in the
// circle.
constexpr std::uint32_t kAzimuthPerPacket = 36000 / kPacketsPerRevolution;

const char* const kPandar40Type = "Pandar40";
const char* const kVlp16Type = "VLP16db";

// Gives 0 for a type that FindLidarModel does not know. The packet builders write at fixed offsets
// into a buffer of this size, so their type names must be known there and the size must cover the
// trailing time fields.
std::uint32_t PacketSizeOf(const char* lidar_type) {
  const sensor::LidarModelInfo* model = sensor::FindLidarModel(lidar_type);
  return model == nullptr ? 0 : model->packet_size;
}

/// |2 (t mod p) - p| * amplitude / p: a triangle wave from `amplitude` down to
/// 0 and back over `period`.
std::int64_t Triangle(std::uint64_t t, std::uint64_t period, std::int64_t amplitude) {
  const auto phase = static_cast<std::int64_t>(t % period);
  const auto p = static_cast<std::int64_t>(period);
  // The wave starts at its peak: with a period of 4000 ms and amplitude 200, t = 0 gives 200, 1000
  // ms gives 100, 2000 ms gives 0 and 3000 ms gives 100 again. Multiplying before dividing keeps
  // the resolution; the largest product here, 6e9 x 2400, fits 64 bits easily.
  const std::int64_t folded = 2 * phase - p;
  return (folded < 0 ? -folded : folded) * amplitude / p;
}

// ---------------------------------------------------------------------------
// Calendar of a stamp (UTC), for the lidars' own time fields.

struct Civil {
  std::int64_t year;
  unsigned month, day, hour, minute, second;
};

// Works in years that begin on 1 March, which puts the leap day at the end of a year. Stamp 0
// becomes day 719468: era 4, day of era 135080, year of era 369, day of year 306, month index 10,
// which is 1 January 1970.
Civil CivilOf(std::uint64_t stamp_ns) {
  const auto seconds = static_cast<std::int64_t>(stamp_ns / 1000000000ULL);
  std::int64_t days = seconds / 86400;
  const std::int64_t rest = seconds % 86400;
  // Days since 1970-01-01 to year, month, day (proleptic Gregorian).
  days += 719468;
  // An era is 400 years or 146097 days, after which the calendar repeats. The stamp is unsigned,
  // so the day number is never negative and plain division is enough.
  const std::int64_t era = days / 146097;
  const std::int64_t doe = days - era * 146097;
  // Takes out the leap days passed so far in the era, so that dividing by 365 gives whole years.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  // Month index 0 is March, so 10 and 11 are January and February. These belong to the next
  // calendar year, which is why the year below gains one for them.
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return Civil{year, month, day, static_cast<unsigned>(rest / 3600), static_cast<unsigned>(rest % 3600 / 60),
               static_cast<unsigned>(rest % 60)};
}

// ---------------------------------------------------------------------------
// CAN frames

sensor::CanFrame Frame(std::uint32_t id, std::uint16_t len, std::uint64_t stamp_ns) {
  // Callers set only the payload bytes they need; the others keep what the default construction of
  // CanFrame gives them. The MKZ misc report is sent without any payload byte being set.
  sensor::CanFrame frame;
  frame.id = id;
  frame.len = len;
  frame.timestamp = stamp_ns;
  return frame;
}

// Stores the low 16 bits in two's complement, so -17 becomes 0xFFEF. Values must fit a signed
// 16-bit field, since nothing is clamped.
void PutS16(sensor::CanFrame* frame, std::size_t at, std::int64_t value) {
  StoreLe16(frame->data + at, static_cast<std::uint16_t>(static_cast<std::int16_t>(value)));
}
void PutU16(sensor::CanFrame* frame, std::size_t at, std::int64_t value) {
  StoreLe16(frame->data + at, static_cast<std::uint16_t>(value));
}

/// The 14-byte CAN record, as the CAN facades record and replay frames.
Entry CanEntry(const sensor::CanFrame& frame) {
  Entry entry;
  entry.stamp_ns = frame.timestamp;
  // The buffer must have its full size before raw.data points into it, and must not be resized
  // before the conversion has written through that pointer. Afterwards it is cut to the size the
  // conversion reported.
  entry.bytes.assign(sensor::kCanRecordSize, 0);
  sensor::RawData raw;
  raw.data = entry.bytes.data();
  sensor::convert_data<sensor::CanFrame, sensor::RawData>(frame, &raw);
  entry.bytes.resize(raw.size);
  return entry;
}

// Lincoln MKZ by-wire reports (standard identifiers, little-endian fields).
constexpr std::uint32_t kMkzBrake = 0x61, kMkzThrottle = 0x63, kMkzSteering = 0x65, kMkzGear = 0x67,
                        kMkzMisc = 0x69, kMkzWheelSpeed = 0x6A, kMkzAccel = 0x6B, kMkzGyro = 0x6C,
                        kMkzWheelPosition = 0x70, kMkzTirePressure = 0x71, kMkzFuelLevel = 0x72;
constexpr std::uint8_t kGearDrive = 4;

/// The vehicle at `t` ns after the lead-in: speed in cm/s and steering wheel
/// angle in tenths of a degree.
struct Motion {
  std::int64_t speed_cms;
  std::int64_t steering_tenths;
  std::int64_t accel_cms2;
};

Motion MotionAt(std::uint64_t t) {
  const std::uint64_t period = 4000 * kMs;
  Motion m{};
  // Triangle begins at its peak, so the speed falls from 900 to 700 cm/s in the first two seconds
  // and climbs back in the next two. The sign of accel_cms2 follows this: negative in the first
  // half of the period, positive in the second.
  m.speed_cms = 700 + Triangle(t, period, 200);
  // Swings between -50 and +50 tenths, that is 5 degrees to either side. At t = 0 the shifted
  // phase is 1000 of 3000 ms, giving 33 - 50 = -17. With a speed period of 4 s and a steering
  // period of 3 s, the combined motion repeats after 12 s.
  m.steering_tenths = Triangle(t + period / 4, 3000 * kMs, 100) - 50;
  // The speed rises during the first half of each period and falls after.
  m.accel_cms2 = (t % period) < period / 2 ? -10 : 10;
  return m;
}

// Appends one CAN cycle: four reports at each call, two more every 20 ms, three more every 100 ms
// and two more every second. All frames carry the same stamp, and ItemsInSpan depends on that when
// it counts one vehicle report per distinct stamp.
void AppendVehicleFrames(std::uint64_t since_lead_in, std::uint64_t stamp, std::vector<Entry>* out) {
  const Motion m = MotionAt(since_lead_in);
  const std::uint64_t ms = since_lead_in / kMs;

  sensor::CanFrame steering = Frame(kMkzSteering, 8, stamp);
  PutS16(&steering, 0, m.steering_tenths);
  PutS16(&steering, 2, m.steering_tenths);
  // 700 cm/s is 25.2 km/h, stored as 700 x 36 / 10 = 2520.
  PutU16(&steering, 4, m.speed_cms * 36 / 10);  // 0.01 km/h
  out->push_back(CanEntry(steering));

  sensor::CanFrame wheels = Frame(kMkzWheelSpeed, 8, stamp);
  // All four wheels turn alike, whatever the steering angle; 700 cm/s gives 2089.
  for (std::size_t w = 0; w < 4; ++w) PutU16(&wheels, 2 * w, m.speed_cms * 1000 / 335);
  out->push_back(CanEntry(wheels));

  sensor::CanFrame accel = Frame(kMkzAccel, 6, stamp);
  // The sign follows the steering angle, as does that of the yaw rate below. Division cuts towards
  // zero: 900 cm/s at 50 tenths gives 5, while a product below 9000 gives 0.
  PutS16(&accel, 0, m.speed_cms * m.steering_tenths / 9000);  // lateral, 0.01 m/s^2
  PutS16(&accel, 2, m.accel_cms2);
  PutS16(&accel, 4, 981);
  out->push_back(CanEntry(accel));

  sensor::CanFrame gyro = Frame(kMkzGyro, 4, stamp);
  PutS16(&gyro, 0, 0);
  PutS16(&gyro, 2, m.speed_cms * m.steering_tenths / 4835);  // yaw rate, 0.0002 rad/s
  out->push_back(CanEntry(gyro));

  if (ms % 20 == 0) {
    sensor::CanFrame brake = Frame(kMkzBrake, 8, stamp);
    for (std::size_t i = 0; i < 3; ++i) PutU16(&brake, 2 * i, 9830);  // 15 % of travel: released
    out->push_back(CanEntry(brake));
    sensor::CanFrame throttle = Frame(kMkzThrottle, 8, stamp);
    const std::int64_t pedal = 13107 + (m.accel_cms2 < 0 ? 3000 : 0);  // 20 % of travel and more
    for (std::size_t i = 0; i < 3; ++i) PutU16(&throttle, 2 * i, pedal);
    out->push_back(CanEntry(throttle));
  }
  if (ms % 100 == 0) {
    sensor::CanFrame gear = Frame(kMkzGear, 1, stamp);
    // The same gear goes into both halves of the byte, giving 0x44.
    gear.data[0] = static_cast<std::uint8_t>(kGearDrive | (kGearDrive << 4));
    out->push_back(CanEntry(gear));
    out->push_back(CanEntry(Frame(kMkzMisc, 4, stamp)));
    sensor::CanFrame position = Frame(kMkzWheelPosition, 8, stamp);
    // A running position that wraps within 16 bits. It grows by 700 per report and each wheel is
    // 1000 ahead of the one before; wheel 0 reaches 65800 at 9400 ms and is stored as 264.
    for (std::size_t w = 0; w < 4; ++w) PutU16(&position, 2 * w, (ms * 7 + w * 1000) % 65536);
    out->push_back(CanEntry(position));
  }
  if (ms % 1000 == 0) {
    sensor::CanFrame tires = Frame(kMkzTirePressure, 8, stamp);
    for (std::size_t w = 0; w < 4; ++w) PutU16(&tires, 2 * w, 230);  // kPa
    out->push_back(CanEntry(tires));
    sensor::CanFrame fuel = Frame(kMkzFuelLevel, 2, stamp);
    PutS16(&fuel, 0, 552);  // 60 %
    out->push_back(CanEntry(fuel));
  }
}

RecordedTopic CanbusTopic(std::uint64_t end) {
  RecordedTopic topic{std::string(kCanbus) + ".dump.rec", kCanbus, sensor::kCanRecordSize, {}};
  // The lone first entry: the replay clock rests on it during the lead-in.
  sensor::CanFrame gear = Frame(kMkzGear, 1, kFirstStampNs);
  gear.data[0] = static_cast<std::uint8_t>(kGearDrive | (kGearDrive << 4));
  topic.entries.push_back(CanEntry(gear));
  // A cycle stamped exactly at the end is still written. A recording that ends inside the lead-in
  // holds the lone gear entry only.
  for (std::uint64_t stamp = kFirstStampNs + kLeadInNs; stamp <= end; stamp += kCanStepNs) {
    AppendVehicleFrames(stamp - kFirstStampNs - kLeadInNs, stamp, &topic.entries);
  }
  // Entries are in ascending stamp order, with equal stamps inside a cycle. The counting in
  // ItemsInSpan compares neighbours and needs this order.
  return topic;
}

// Continental X08 radar messages of sensor id 0 (big-endian bit fields).
constexpr std::uint32_t kX08RadarState = 0x201, kX08ObjectStatus = 0x60A, kX08ObjectGeneral = 0x60B,
                        kX08ObjectQuality = 0x60C, kX08ObjectExtended = 0x60D;

struct Track {
  std::uint8_t id;
  std::int64_t long_cm;     ///< ahead of the radar
  std::int64_t lat_cm;      ///< to the left
  std::int64_t vlong_cms;   ///< relative
  std::int64_t length_dm;
};

Track TrackAt(std::uint32_t object, std::uint64_t since_lead_in) {
  // Lateral offsets in centimetres, one per object. A larger object count would give the
  // additional objects lane 0, because missing initialisers are zero.
  static const std::int64_t kLanes[kRadarObjects] = {0, -350, 350, 0};
  Track t{};
  t.id = static_cast<std::uint8_t>(10 + object);
  // Even objects approach and odd ones recede: -80, 120, -160 and 200 cm/s for objects 0 to 3.
  // This reported speed is constant and is not derived from the drift below.
  t.vlong_cms = (object % 2 == 0 ? -1 : 1) * static_cast<std::int64_t>(80 + 40 * object);
  // Each object drifts over a 24 m stretch and comes back.
  const std::int64_t drift = Triangle(since_lead_in + object * 700 * kMs, 6000 * kMs, 2400);
  // Object 0 moves between 12 and 36 m, object 3 between 57 and 81 m. The distance never drops
  // below 12 m, which EsrTrack needs because it divides by it.
  t.long_cm = 1200 + 1500 * static_cast<std::int64_t>(object) + drift;
  t.lat_cm = kLanes[object];
  t.length_dm = object == 3 ? 120 : 46;  // one truck
  return t;
}

sensor::CanFrame ObjectGeneral(const Track& t, std::uint64_t stamp) {
  sensor::CanFrame f = Frame(kX08ObjectGeneral, 8, stamp);
  // The offset is added first, so the unsigned field never sees a negative number. Object 0 at the
  // start lies at 3600 cm: 53600 / 20 = 2680, which reads back as 2680 x 0.2 - 500 = 36 m. Values
  // between steps round down: a lateral -350 cm becomes 1005, or -3.6 m.
  const auto dist_long = static_cast<std::uint32_t>((t.long_cm + 50000) / 20);  // 13 bits, 0.2 m, -500 m
  const auto dist_lat = static_cast<std::uint32_t>((t.lat_cm + 20460) / 20);    // 11 bits, 0.2 m, -204.6 m
  // -80 cm/s gives 12720 / 25 = 508, which reads back as -1 m/s, the next step below.
  const auto vel_long = static_cast<std::uint32_t>((t.vlong_cms + 12800) / 25);  // 10 bits, 0.25 m/s, -128
  const std::uint32_t vel_lat = 6400 / 25;                                        // 9 bits, 0.25 m/s, -64
  f.data[0] = t.id;
  // Fields run on across byte borders, high bits first. For 2680 this byte takes 83, and the
  // remaining five bits, 24, go to the top of the next byte above the three high bits of the
  // lateral distance.
  f.data[1] = static_cast<std::uint8_t>(dist_long >> 5);
  f.data[2] = static_cast<std::uint8_t>(((dist_long & 0x1F) << 3) | ((dist_lat >> 8) & 0x07));
  f.data[3] = static_cast<std::uint8_t>(dist_lat & 0xFF);
  f.data[4] = static_cast<std::uint8_t>(vel_long >> 2);
  f.data[5] = static_cast<std::uint8_t>(((vel_long & 0x03) << 6) | ((vel_lat >> 3) & 0x3F));
  f.data[6] = static_cast<std::uint8_t>((vel_lat & 0x07) << 5);  // dynamic property 0: moving
  f.data[7] = static_cast<std::uint8_t>((10 + 64) * 2);         // RCS 10 dBsm, 0.5 dBsm, -64
  return f;
}

sensor::CanFrame ObjectQuality(const Track& t, std::uint64_t stamp) {
  sensor::CanFrame f = Frame(kX08ObjectQuality, 8, stamp);
  const std::uint32_t rms = 5;  // every standard deviation field
  f.data[0] = t.id;
  // Seven five-bit fields follow each other without gaps from here to the top three bits of byte
  // 5, so most are split over two bytes. With 5 (binary 00101) in each, the bytes are 29, 4A, 52,
  // 94 and A0 in hexadecimal.
  f.data[1] = static_cast<std::uint8_t>((rms << 3) | (rms >> 2));
  f.data[2] = static_cast<std::uint8_t>(((rms & 0x03) << 6) | (rms << 1) | (rms >> 4));
  f.data[3] = static_cast<std::uint8_t>(((rms & 0x0F) << 4) | (rms >> 1));
  f.data[4] = static_cast<std::uint8_t>(((rms & 0x01) << 7) | (rms << 2) | (rms >> 3));
  f.data[5] = static_cast<std::uint8_t>((rms & 0x07) << 5);
  f.data[6] = static_cast<std::uint8_t>((7u << 5) | (2u << 2));  // existence 100 %, measured
  return f;
}

sensor::CanFrame ObjectExtended(const Track& t, std::uint64_t stamp) {
  sensor::CanFrame f = Frame(kX08ObjectExtended, 8, stamp);
  const std::uint32_t accel_long = 1000;  // 11 bits, 0.01 m/s^2, -10: none
  const std::uint32_t accel_lat = 250;    // 9 bits, 0.01 m/s^2, -2.5: none
  const std::uint32_t orientation = 450;  // 10 bits, 0.4 deg, -180: straight ahead
  // EsrTrack uses the same limit of 60 dm for its width, so both radar models treat the same
  // object as the truck.
  const std::uint32_t type = t.length_dm > 60 ? 2 : 1;  // truck, car
  f.data[0] = t.id;
  // 1000 splits into 125 here and three zero bits at the top of the next byte.
  f.data[1] = static_cast<std::uint8_t>(accel_long >> 3);
  f.data[2] = static_cast<std::uint8_t>(((accel_long & 0x07) << 5) | ((accel_lat >> 4) & 0x1F));
  f.data[3] = static_cast<std::uint8_t>(((accel_lat & 0x0F) << 4) | type);
  f.data[4] = static_cast<std::uint8_t>(orientation >> 2);
  f.data[5] = static_cast<std::uint8_t>((orientation & 0x03) << 6);
  // Half the decimetres gives steps of 0.2 m: 46 becomes 23 (4.6 m) and 120 becomes 60 (12 m).
  f.data[6] = static_cast<std::uint8_t>(t.length_dm / 2);  // 0.2 m
  f.data[7] = 9;                                           // 1.8 m wide
  return f;
}

/// One Continental X08 measurement cycle from `stamp` on: the radar state
/// every 20th cycle, the object list status, then the general, quality and
/// extended message of each object.
void AppendX08Cycle(std::uint32_t cycle, std::uint64_t since_lead_in, std::uint64_t stamp, std::uint64_t frame_step,
                    std::vector<Entry>* out) {
  // Cycle 0 starts with the state message, so it is announced that quality and extended messages
  // follow before the first object list. In such a cycle the remaining frames move back by one
  // step.
  if (cycle % 20 == 0) {
    sensor::CanFrame state = Frame(kX08RadarState, 8, stamp);
    state.data[1] = 125 >> 2;  // maximum distance 250 m (2 m steps)
    state.data[2] = static_cast<std::uint8_t>((125 & 0x03) << 6);
    state.data[5] = 0x34;  // objects, with quality and extended messages
    out->push_back(CanEntry(state));
    stamp += frame_step;
  }
  sensor::CanFrame status = Frame(kX08ObjectStatus, 8, stamp);
  // The announced count must equal the number of objects written by each of the three loops below.
  status.data[0] = kRadarObjects;
  status.data[1] = static_cast<std::uint8_t>((cycle >> 8) & 0xFF);
  status.data[2] = static_cast<std::uint8_t>(cycle & 0xFF);
  status.data[3] = 0x10;  // interface version 1
  out->push_back(CanEntry(status));
  for (std::uint32_t o = 0; o < kRadarObjects; ++o) {
    // The three loops compute the track from the same since_lead_in, so the messages of an object
    // describe one instant although their stamps differ.
    const Track track = TrackAt(o, since_lead_in);
    stamp += frame_step;
    out->push_back(CanEntry(ObjectGeneral(track, stamp)));
  }
  for (std::uint32_t o = 0; o < kRadarObjects; ++o) {
    stamp += frame_step;
    out->push_back(CanEntry(ObjectQuality(TrackAt(o, since_lead_in), stamp)));
  }
  for (std::uint32_t o = 0; o < kRadarObjects; ++o) {
    stamp += frame_step;
    out->push_back(CanEntry(ObjectExtended(TrackAt(o, since_lead_in), stamp)));
  }
}

// Delphi ESR messages (fixed identifiers, big-endian bit fields). The tracks
// of the scene are track numbers 10 to 13, all in motion group 1 (7 to 13).
constexpr std::uint32_t kEsrStatus = 0x4E0, kEsrFirstTrack = 0x500, kEsrTrackMotion = 0x540;
// Track number divided by 7 is the group, and the remainder is the place within it: tracks 10 to
// 13 are places 3 to 6 of group 1.
constexpr std::uint32_t kEsrTracksPerGroup = 7;

/// The largest r with r * r <= v (v >= 0), exact whatever the rounding of
/// the floating-point estimate.
std::int64_t IntegerSqrt(std::int64_t v) {
  // The estimate may be off by one after rounding, so the loops below move it down or up until r x
  // r <= v < (r + 1) x (r + 1). This keeps the recorded range independent of floating-point
  // behaviour.
  auto r = static_cast<std::int64_t>(std::sqrt(static_cast<double>(v)));
  while (r > 0 && r * r > v) --r;
  while ((r + 1) * (r + 1) <= v) ++r;
  return r;
}

sensor::CanFrame EsrTrack(const Track& t, std::uint32_t bank, std::uint64_t stamp) {
  sensor::CanFrame f = Frame(kEsrFirstTrack + t.id, 8, stamp);
  const std::uint32_t status = 3;  // updated track
  // Angle in 0.1 degree steps, positive to the right (the parser turns it
  // round): the small-angle form lateral / longitudinal, 573 ~ 1800 / pi.
  const auto angle = static_cast<std::uint32_t>(-t.lat_cm * 573 / t.long_cm) & 0x3FFu;  // s10
  // Straight-line distance, not the longitudinal one. Object 1 at the start is 4540 cm ahead and
  // 350 cm to the right: the root is 4553, stored as 455 (45.5 m), and its angle is 350 x 573 /
  // 4540 = 44, or 4.4 degrees.
  const auto range =
      static_cast<std::uint32_t>(IntegerSqrt(t.long_cm * t.long_cm + t.lat_cm * t.lat_cm) / 10);  // 0.1 m
  const std::uint32_t width = t.length_dm > 60 ? 5 : 4;                                           // 0.5 m steps
  // The mask keeps the two's complement in 14 bits: -80 becomes 0x3FB0, of which the upper six
  // bits go to byte 6 and the rest to byte 7.
  const auto rate = static_cast<std::uint32_t>(t.vlong_cms) & 0x3FFFu;                            // s14, 0.01 m/s
  f.data[0] = 0;  // no lateral rate, not regrouped, not oncoming
  f.data[1] = static_cast<std::uint8_t>((status << 5) | (angle >> 5));
  f.data[2] = static_cast<std::uint8_t>(((angle & 0x1F) << 3) | ((range >> 8) & 0x07));
  f.data[3] = static_cast<std::uint8_t>(range & 0xFF);
  f.data[4] = static_cast<std::uint8_t>((bank << 6) | (width << 2));  // no range acceleration
  f.data[5] = 0;
  f.data[6] = static_cast<std::uint8_t>((rate >> 8) & 0x3F);  // mid-range mode 0
  f.data[7] = static_cast<std::uint8_t>(rate & 0xFF);
  return f;
}

/// One Delphi ESR scan from `stamp` on: the status with the scan index and
/// the vehicle speed, one message per track, then the track motion of their
/// group in the scan's bank; the bank alternates, so each motion message
/// ends its scan.
void AppendEsrCycle(std::uint32_t cycle, std::uint64_t since_lead_in, std::uint64_t stamp, std::uint64_t frame_step,
                    std::vector<Entry>* out) {
  const std::uint32_t bank = cycle % 2;
  sensor::CanFrame status = Frame(kEsrStatus, 8, stamp);
  status.data[3] = static_cast<std::uint8_t>((cycle >> 8) & 0xFF);
  status.data[4] = static_cast<std::uint8_t>(cycle & 0xFF);
  // Taken from the same motion as the CAN reports, so radar and vehicle agree on the speed: 900
  // cm/s gives 144, which is 9 m/s.
  const auto speed = static_cast<std::uint32_t>(MotionAt(since_lead_in).speed_cms * 16 / 100);  // 1/16 m/s
  status.data[6] = static_cast<std::uint8_t>((speed >> 8) & 0x07);
  status.data[7] = static_cast<std::uint8_t>(speed & 0xFF);
  out->push_back(CanEntry(status));
  // Ends up as the group of the last track. One motion message is enough only while all tracks
  // share a group; numbers that spread over several groups would need one message for each.
  std::uint32_t group = 0;
  for (std::uint32_t o = 0; o < kRadarObjects; ++o) {
    const Track track = TrackAt(o, since_lead_in);
    group = track.id / kEsrTracksPerGroup;
    stamp += frame_step;
    out->push_back(CanEntry(EsrTrack(track, bank, stamp)));
  }
  stamp += frame_step;
  sensor::CanFrame motion = Frame(kEsrTrackMotion, 8, stamp);
  motion.data[0] = static_cast<std::uint8_t>((bank << 4) | group);
  for (std::uint32_t o = 0; o < kRadarObjects; ++o) {
    // Byte 0 holds bank and group, so place k is stored in byte k + 1. Tracks 10 to 13 fill bytes
    // 4 to 7.
    const std::uint32_t k = TrackAt(o, since_lead_in).id % kEsrTracksPerGroup;
    motion.data[k + 1] = 0x20;  // moving
  }
  out->push_back(CanEntry(motion));
}

RecordedTopic RadarTopic(std::uint64_t end, RadarModel model) {
  RecordedTopic topic{std::string(kRadar) + ".dump.rec", kRadar, sensor::kCanRecordSize, {}};
  const std::uint64_t first_cycle = kFirstStampNs + kLeadInNs + 10 * kMs;
  const std::uint64_t frame_step = 100000;  // 0.1 ms between the frames of a cycle
  for (std::uint32_t cycle = 0;; ++cycle) {
    // Computed from the cycle number instead of adding up, so the frame stamps inside a cycle
    // cannot shift the start of the next one.
    const std::uint64_t start = first_cycle + cycle * kRadarCycleNs;
    // Leaves out a cycle that might not fit before the end. The longest, an X08 cycle with state
    // message, has 14 frames and ends 1.3 ms after its start, within these 2 ms; more objects or a
    // larger frame step would need a larger margin.
    if (start + 2 * kMs > end) break;
    const std::uint64_t since_lead_in = start - kFirstStampNs - kLeadInNs;
    if (model == RadarModel::kContinentalX08) {
      AppendX08Cycle(cycle, since_lead_in, start, frame_step, &topic.entries);
    } else {
      AppendEsrCycle(cycle, since_lead_in, start, frame_step, &topic.entries);
    }
  }
  return topic;
}

// ---------------------------------------------------------------------------
// Lidars

std::uint64_t SlotStart(std::uint32_t revolution) {
  return kFirstStampNs + kLeadInNs + revolution * kLidarSlotNs;
}

// Lays out the packets of one lidar in slots, each ending with the last packet of a whole
// revolution. The builder passed as `make` decides the bytes; the timing is the same for both
// lidars.
template <typename MakePacket>
RecordedTopic LidarTopic(const char* name, const char* lidar_type, std::uint64_t end, MakePacket make) {
  RecordedTopic topic{std::string(name) + ".dump.rec", name, PacketSizeOf(lidar_type), {}};
  // The last packet of the first slot is due at 65 ms. If the recording ends before it, the topic
  // stays without entries rather than holding part of a revolution.
  if (SlotStart(0) + 65 * kMs > end) return topic;
  // The first slot: the last packet of revolution -1 and revolution 0, 5 ms apart.
  topic.entries.push_back(Entry{SlotStart(0) + 35 * kMs, make(-1, kPacketsPerRevolution - 1, SlotStart(0) + 35 * kMs)});
  // Packet 0 takes the azimuth from the end of the circle back to 0, so the extra packet above
  // puts a visible revolution border in front of revolution 0. The packets are 5 ms apart here and
  // 10 ms in later slots.
  for (std::uint32_t i = 0; i < kPacketsPerRevolution; ++i) {
    const std::uint64_t stamp = SlotStart(0) + 40 * kMs + i * 5 * kMs;
    topic.entries.push_back(Entry{stamp, make(0, i, stamp)});
  }
  // A slot is written whole or not at all: 75 ms is the stamp of its last packet, 25 + 5 x 10. The
  // limits of 65 and 75 ms assume six packets per revolution and must follow that count.
  for (std::uint32_t revolution = 1; SlotStart(revolution) + 75 * kMs <= end; ++revolution) {
    for (std::uint32_t i = 0; i < kPacketsPerRevolution; ++i) {
      const std::uint64_t stamp = SlotStart(revolution) + 25 * kMs + i * 10 * kMs;
      topic.entries.push_back(Entry{stamp, make(revolution, i, stamp)});
    }
  }
  return topic;
}

// ---------------------------------------------------------------------------
// Files

bool WriteText(const std::string& path, const std::string& text, std::string* error) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  // Checked after close, because buffered text may reach the disk only then and a full disk would
  // otherwise go unnoticed. A failed open is caught here as well.
  if (!out) {
    *error = "cannot write " + path;
    return false;
  }
  return true;
}

bool WriteRecordFile(const std::string& path, const RecordedTopic& topic, std::string* error) {
  sensor::RecordFileWriteHandler writer;
  if (writer.open(path) != AD_STATUS_SUCCESS || writer.AddTopic(topic.topic, topic.entry_size) != AD_STATUS_SUCCESS) {
    *error = "cannot create the record file " + path;
    return false;
  }
  for (const Entry& entry : topic.entries) {
    // RawData takes a pointer to writable bytes while the topic is const, so each entry is handed
    // over as a copy.
    std::vector<std::uint8_t> copy = entry.bytes;
    sensor::RawData raw;
    raw.data = copy.data();
    raw.size = static_cast<std::uint32_t>(copy.size());
    raw.timestamp = entry.stamp_ns;
    if (writer.AppendEntry(topic.topic, &raw) != AD_STATUS_SUCCESS) {
      *error = "cannot append to the record file " + path;
      return false;
    }
  }
  if (writer.close() != AD_STATUS_SUCCESS) {
    *error = "cannot close the record file " + path;
    return false;
  }
  return true;
}

// Configuration files.

std::string Radians(std::int64_t millidegrees) {
  char text[32];
  // Nine fixed decimals keep the text stable: 7000 millidegrees gives 0.122173048.
  std::snprintf(text, sizeof(text), "%.9f", static_cast<double>(millidegrees) * M_PI / 180000.0);
  return text;
}

std::string SensorInfo(const std::string& sensor, const std::string& target, const char* device, const char* kind,
                       const std::string& param) {
  std::ostringstream out;
  // Names and `param` are inserted as they are, without JSON escaping. Names must be free of
  // quotes and backslashes, and `param` must be a complete JSON value; when it is empty, the key
  // is left out.
  out << "{\"sensor_info\": {\"sensor_name\": \"" << sensor << "\", \"target_sensor_name\": \"" << target
      << "\", \"device_type\": \"" << device << "\", \"param_type\": \"" << kind << "\"";
  if (!param.empty()) out << ",\n  \"param\": " << param;
  out << "}}\n";
  return out.str();
}

/// A rigid mounting: translation in centimetres, no rotation.
std::string Extrinsic(std::int64_t x_cm, std::int64_t y_cm, std::int64_t z_cm) {
  auto metres = [](std::int64_t cm) {
    char text[32];
    std::snprintf(text, sizeof(text), "%.2f", static_cast<double>(cm) / 100.0);
    return std::string(text);
  };
  return "{\"time_lag\": 0, \"sensor_calib\": {\"rows\": 4, \"cols\": 4, \"type\": 5, \"continuous\": true,\n"
         "    \"data\": [[1, 0, 0, " +
         metres(x_cm) + "], [0, 1, 0, " + metres(y_cm) + "], [0, 0, 1, " + metres(z_cm) + "], [0, 0, 0, 1]]}}";
}

struct LidarSetting {
  const char* name;
  const char* type;
  bool fusion;
  const char* ip;
  int port;
};

std::string LidarCalib(const LidarSetting& lidar) {
  std::ostringstream out;
  out << "{\"lidar_type\": \"" << lidar.type << "\", \"is_open\": true, \"lidar_ids\": \"" << lidar.name
      << "\", \"is_fusion\": " << (lidar.fusion ? "true" : "false")
      << ", \"use_undist\": false,\n    \"max_range_m\": 200, \"min_range_m\": 0.5, \"view_direction_rad\": 0, "
         "\"view_width_rad\": 6.3, \"target_frame\": \"car_center\",\n    \"ip_addr\": \""
      << lidar.ip << "\", \"port\": " << lidar.port << ", \"buffer_size\": 100, \"max_output_count\": 16";
  // Tests for the prefix, so other types whose names begin with Pandar would get these time
  // settings too.
  if (std::string(lidar.type).rfind("Pandar", 0) == 0) {
    out << ",\n    \"additional_param\": {\"is_gps_time\": false, \"time_zone\": 0}";
  }
  out << "}";
  return out.str();
}

/// `vert_mdeg[i]`: elevation of laser i in millidegrees; rings count upwards.
std::string LidarHardware(const char* type, double resolution_m, const std::vector<std::int64_t>& vert_mdeg) {
  std::ostringstream out;
  out << "{\"type\": \"Lidar\", \"property\": {\"lidar_type\": \"" << type << "\", \"distance_resolution_m\": "
      << resolution_m << ", \"num_lasers\": " << vert_mdeg.size() << ",\n    \"laser_corrections\": [";
  for (std::size_t i = 0; i < vert_mdeg.size(); ++i) {
    // The ring is the number of lasers that point lower, with ties settled by index, so each ring
    // from 0 to n - 1 occurs once. Pandar40 laser 0, the highest, gets ring 39; VLP-16 channel 1
    // at +1 degree gets ring 8.
    std::size_t ring = 0;
    for (std::size_t j = 0; j < vert_mdeg.size(); ++j) {
      if (vert_mdeg[j] < vert_mdeg[i] || (vert_mdeg[j] == vert_mdeg[i] && j < i)) ++ring;
    }
    out << (i == 0 ? "\n" : ",\n") << "      {\"key\": " << i << ", \"value\": {\"rot_correction\": 0, "
        << "\"vert_correction\": " << Radians(vert_mdeg[i]) << ", \"laser_ring\": " << ring << "}}";
  }
  out << "]}}";
  return out.str();
}

std::string NodesConf(RadarModel radar) {
  // Only the parser name depends on the radar model; the other settings are the same for both.
  return std::string(
             "# Node settings that the sensor configuration does not hold, read by\n"
             "# scripts/demo (one key=value per line; '#' starts a comment). The radar\n"
             "# frame ids name the radars' record files and replay channels; the CAN\n"
             "# settings are used only with --live.\n"
             "radar_parser_type=") +
         RadarParserOf(radar) +
         "\n"
         "radar_frame_ids=front_radar_frame\n"
         "radar_can_frame_sensor_ids=0\n"
         "radar_can_client_type=SOCKETCAN\n"
         "radar_can_client_params=can0\n"
         "vehicle_type=LINCOLNMKZ_AS\n"
         "can_client_type=SOCKETCAN\n"
         "can_client_params=can1\n";
}

}  // namespace

const char* RadarParserOf(RadarModel model) {
  return model == RadarModel::kDelphiEsr ? "DelphiESRRadarParser" : "ContinentalX08RadarParser";
}

// The bytes depend on the arguments alone. Revolution -1 is the lowest allowed: the distance
// formula adds 1 to it, which keeps the remainder from going negative.
std::vector<std::uint8_t> Pandar40Packet(std::int64_t revolution, std::uint32_t index, std::uint64_t stamp_ns) {
  std::vector<std::uint8_t> p(PacketSizeOf(kPandar40Type), 0);
  const std::uint32_t first = index * kAzimuthPerPacket;
  const std::uint32_t block_step = kAzimuthPerPacket / kPandar40Blocks;
  for (std::uint32_t b = 0; b < kPandar40Blocks; ++b) {
    std::uint8_t* block = p.data() + b * kPandar40BlockSize;
    block[0] = 0xEE;
    block[1] = 0xFF;
    // With six packets per revolution a packet covers 6000 hundredths and a block 600, so the last
    // block of packet 5 starts at 30000 + 5400 = 35400, still below a full circle.
    const std::uint32_t azimuth = first + b * block_step;
    StoreLe16(block + 2, static_cast<std::uint16_t>(azimuth));
    for (std::uint32_t l = 0; l < kPandar40Lasers; ++l) {
      // A ring of walls between 6 and 30 m that turns slowly with the revolutions.
      const std::uint32_t mm = 6000 + static_cast<std::uint32_t>(((azimuth / 100 + revolution + 1) * 29 + l * 211) % 24000);
      std::uint8_t* record = block + 4 + 3 * l;
      // Distances stay below 30000 mm, so the count is at most 7499 and fits 16 bits. Azimuth 0,
      // revolution 0, laser 1 gives 6000 + 29 + 211 = 6240 mm, stored as 1560.
      StoreLe16(record, static_cast<std::uint16_t>(mm / 4));  // 4 mm per count
      record[2] = static_cast<std::uint8_t>(20 + (l * 5 + b * 3) % 200);
    }
  }
  // Microseconds within the second; the whole seconds are in the date bytes below, so both have to
  // come from the same stamp.
  StoreLe32(p.data() + kPandar40UsecAt, static_cast<std::uint32_t>(stamp_ns / 1000 % 1000000));
  const Civil c = CivilOf(stamp_ns);
  const std::uint8_t date[6] = {static_cast<std::uint8_t>(c.year - 2000), static_cast<std::uint8_t>(c.month),
                                static_cast<std::uint8_t>(c.day),         static_cast<std::uint8_t>(c.hour),
                                static_cast<std::uint8_t>(c.minute),      static_cast<std::uint8_t>(c.second)};
  for (std::size_t i = 0; i < 6; ++i) p[kPandar40DateAt + i] = date[i];
  return p;
}

std::vector<std::uint8_t> Vlp16Packet(std::int64_t revolution, std::uint32_t index, std::uint64_t stamp_ns) {
  std::vector<std::uint8_t> p(PacketSizeOf(kVlp16Type), 0);
  const std::uint32_t first = index * kAzimuthPerPacket;
  const std::uint32_t block_step = kAzimuthPerPacket / kVlpBlocks;
  for (std::uint32_t k = 0; k < kVlpBlocks; ++k) {
    std::uint8_t* block = p.data() + k * kVlpBlockSize;
    block[0] = 0xFF;
    block[1] = 0xEE;
    const std::uint32_t azimuth = first + k * block_step;
    StoreLe16(block + 2, static_cast<std::uint16_t>(azimuth));
    for (std::uint32_t r = 0; r < 32; ++r) {
      // The 32 records of a block are two firings of 16 channels. They share the azimuth of the
      // block and differ by 13 mm in distance, unless the remainder wraps between them.
      const std::uint32_t firing = r / 16, channel = r % 16;
      const std::uint32_t mm =
          5000 + static_cast<std::uint32_t>(((azimuth / 100 + revolution + 1) * 31 + channel * 157 + firing * 13) % 20000);
      std::uint8_t* record = block + 4 + 3 * r;
      StoreLe16(record, static_cast<std::uint16_t>(mm / 2));  // 2 mm per count
      record[2] = static_cast<std::uint8_t>(10 + (channel * 7 + k) % 100);
    }
  }
  // Microseconds since the full hour. The largest value, just under 3.6e9, fits an unsigned 32-bit
  // field but not a signed one.
  StoreLe32(p.data() + kVlpStampAt, static_cast<std::uint32_t>(stamp_ns / 1000 % 3600000000ULL));
  p[kVlpStampAt + 4] = 0x37;  // strongest return
  p[kVlpStampAt + 5] = 0x22;  // VLP-16
  return p;
}

std::vector<RecordedTopic> BuildTraffic(std::uint32_t seconds, RadarModel radar) {
  // The duration counts from the first stamp and so includes the lead-in.
  const std::uint64_t end = kFirstStampNs + static_cast<std::uint64_t>(seconds) * 1000000000ULL;
  std::vector<RecordedTopic> topics;
  // This order is also the order of the inputs in the replay list.
  topics.push_back(CanbusTopic(end));
  topics.push_back(RadarTopic(end, radar));
  topics.push_back(LidarTopic(kFusionLidar, kPandar40Type, end, Pandar40Packet));
  topics.push_back(LidarTopic(kSecondLidar, kVlp16Type, end, Vlp16Packet));
  return topics;
}

SpanItems ItemsInSpan(std::uint32_t seconds, std::uint32_t window_seconds) {
  const std::uint64_t window_end = kFirstStampNs + static_cast<std::uint64_t>(window_seconds) * 1000000000ULL;
  SpanItems items;
  // Uses the default radar model. The counts hold for the other model too, because RadarTopic
  // places the cycles at the same times for both.
  for (const RecordedTopic& topic : BuildTraffic(seconds)) {
    const std::vector<Entry>& entries = topic.entries;
    if (topic.topic == kCanbus) {
      // The frames of one CAN cycle share its stamp.
      for (std::size_t i = 0; i < entries.size(); ++i) {
        // The window is open at its end, so a cycle stamped exactly there is not counted. The lone
        // gear entry at the first stamp counts as a report of its own.
        if (entries[i].stamp_ns < window_end && (i == 0 || entries[i].stamp_ns != entries[i - 1].stamp_ns)) {
          ++items.vehicle_reports;
        }
      }
    } else if (topic.topic == kRadar) {
      // The frames of one radar cycle lie far closer together than cycles.
      for (std::size_t i = 0; i < entries.size(); ++i) {
        // A cycle counts by its first frame, recognised by a gap of more than a fifth of the cycle
        // time before it. Frames within a cycle are 0.1 ms apart.
        if (entries[i].stamp_ns < window_end &&
            (i == 0 || entries[i].stamp_ns - entries[i - 1].stamp_ns > kRadarCycleNs / 5)) {
          ++items.radar_lists;
        }
      }
    } else {
      // One whole revolution per slot: counted when its last packet lies in
      // the window.
      std::uint64_t clouds = 0;
      for (std::size_t i = 0; i < entries.size(); ++i) {
        // Lidar entries start after SlotStart(0), so the unsigned difference cannot wrap. The
        // extra packet of revolution -1 falls into slot 0 and adds no cloud of its own.
        const std::uint64_t slot = (entries[i].stamp_ns - SlotStart(0)) / kLidarSlotNs;
        const bool last_of_slot =
            i + 1 == entries.size() || (entries[i + 1].stamp_ns - SlotStart(0)) / kLidarSlotNs != slot;
        if (last_of_slot && entries[i].stamp_ns < window_end) ++clouds;
      }
      (topic.topic == kFusionLidar ? items.fusion_lidar_clouds : items.second_lidar_clouds) = clouds;
    }
  }
  // One fused cloud is expected for each cloud of the fusion lidar; the second lidar does not
  // change the number.
  items.fused_clouds = items.fusion_lidar_clouds;
  return items;
}

bool WriteDemoData(const std::string& dir, std::uint32_t seconds, RadarModel radar, std::string* error) {
  if (seconds < 1 || seconds > kMaxSeconds) {
    *error = "the recording must cover 1 to " + std::to_string(kMaxSeconds) + " seconds";
    return false;
  }
  std::ostringstream replay;
  replay << "{\n  \"buffer_config\": {\"buffer_size\": 100},\n  \"input_config\": {\n    \"inputs\": [";
  bool first = true;
  for (const RecordedTopic& topic : BuildTraffic(seconds, radar)) {
    // Stops at the first failure and leaves the files written so far. The replay list is written
    // last, so a failed run does not produce a new one.
    if (!WriteRecordFile(dir + "/" + topic.file_name, topic, error)) return false;
    // The path is the bare file name, without `dir`, so the list does not depend on where it was
    // generated.
    replay << (first ? "\n" : ",\n") << "      {\"type\": \"NORMAL\", \"filepath\": \"" << topic.file_name << "\"}";
    first = false;
  }
  replay << "\n    ]\n  }\n}\n";
  return WriteText(dir + "/" + kReplayConfig, replay.str(), error);
}

bool WriteDemoConfig(const std::string& dir, RadarModel radar, std::string* error) {
  // Entry i here, in `hardware` and in `mount_cm` belongs to the same lidar, and the loop below
  // runs over exactly two. A further lidar needs an entry in each of the three and a new bound.
  const LidarSetting lidars[] = {{kFusionLidar, kPandar40Type, true, "192.168.1.201", 2368},
                                 {kSecondLidar, kVlp16Type, false, "192.168.1.202", 2369}};
  // Pandar40: 40 lasers from +7 down to -16 degrees; VLP-16: -15 to +15 in
  // 2 degree steps, interleaved as the device fires them.
  std::vector<std::int64_t> pandar40, vlp16;
  // Spreads 23 degrees over 39 gaps in whole millidegrees: laser 0 is at 7000, laser 1 at 6411 and
  // laser 39 at exactly -16000.
  for (std::int64_t l = 0; l < 40; ++l) pandar40.push_back(7000 - l * 23000 / 39);
  // Even channels run from -15 to -1 degrees and odd ones from +1 to +15, so channels 0, 1, 2 and
  // 3 are at -15, 1, -13 and 3.
  for (std::int64_t c = 0; c < 16; ++c) vlp16.push_back((c % 2 == 0 ? c - 15 : c) * 1000);
  const std::string hardware[] = {LidarHardware(kPandar40Type, 0.004, pandar40),
                                  LidarHardware(kVlp16Type, 0.002, vlp16)};
  const std::int64_t mount_cm[][3] = {{120, 0, 190}, {370, 0, 60}};

  namespace fs = std::filesystem;
  std::error_code ec;
  for (const char* device : {"lidar", "radar", "vehicle"}) {
    // A directory that already exists is no error, so the configuration can be regenerated in
    // place.
    fs::create_directories(dir + "/" + device, ec);
    if (ec) {
      *error = "cannot create " + dir + "/" + device;
      return false;
    }
  }
  for (std::size_t i = 0; i < 2; ++i) {
    const std::string name = lidars[i].name;
    const std::string base = dir + "/lidar/" + name;
    // The three files of a lidar share its base name. The chain ends at the first write that
    // fails, and `error` then names that file.
    if (!WriteText(base + ".json", SensorInfo(name, name, "lidar", "intrinsic", LidarCalib(lidars[i])), error) ||
        !WriteText(base + "_hardware.json", SensorInfo(name, name, "lidar", "hardware", hardware[i]), error) ||
        !WriteText(base + "_extrinsic.json",
                   SensorInfo(name, "car_center", "lidar", "extrinsic",
                              Extrinsic(mount_cm[i][0], mount_cm[i][1], mount_cm[i][2])),
                   error)) {
      return false;
    }
  }
  const std::string vehicle =
      "{\"type\": \"Vehicle\", \"property\": {\"car_center_height\": 0.5, \"wheel_track\": 1.6, "
      "\"wheel_base\": 2.85,\n    \"front_right_wheel\": {\"x\": 1.43, \"y\": -0.8}, \"front_left_wheel\": "
      "{\"x\": 1.43, \"y\": 0.8},\n    \"back_right_wheel\": {\"x\": -1.42, \"y\": -0.8}, \"back_left_wheel\": "
      "{\"x\": -1.42, \"y\": 0.8},\n    \"car_width\": 1.86, \"car_length\": 4.93, \"car_height\": 1.48, "
      "\"front_axis_to_front_bumper\": 0.95, \"rear_axis_to_rear_bumper\": 1.13}}";
  // The && chain works in the same way: nodes.conf is written only after both JSON files, and the
  // result is true only if all three were.
  return WriteText(dir + "/radar/" + kRadar + "_extrinsic.json",
                   SensorInfo(kRadar, "car_center", "radar", "extrinsic", Extrinsic(380, 0, 50)), error) &&
         WriteText(dir + "/vehicle/vehicle.json", SensorInfo("vehicle", "vehicle", "vehicle", "hardware", vehicle),
                   error) &&
         WriteText(dir + "/nodes.conf", NodesConf(radar), error);
}

}  // namespace demo
}  // namespace orvanta
