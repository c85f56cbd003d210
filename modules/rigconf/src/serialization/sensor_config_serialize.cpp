#include "serialization/sensor_config_readers.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iomanip>
#include <iostream>
#include <limits>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "groundwork/log.h"
#include "groundwork/math_constants.h"

namespace orvanta {
namespace {

using Archive = cereal::JSONInputArchive;

/// What a member of type T must hold, for a message.
template <class T>
std::string KindOf() {
  if constexpr (std::is_same<T, bool>::value) {
    return "true or false";
  } else if constexpr (std::is_floating_point<T>::value) {
    return "a number";
  } else if constexpr (std::is_integral<T>::value) {
    const bool wide = sizeof(T) >= sizeof(std::int64_t);
    // The archive reads narrower integers as 32-bit ones and keeps the low bits.
    const std::string low = std::is_signed<T>::value ? (wide ? std::to_string(std::numeric_limits<std::int64_t>::min())
                                                             : std::to_string(std::numeric_limits<std::int32_t>::min()))
                                                     : "0";
    const std::string high = std::is_signed<T>::value
                                 ? (wide ? std::to_string(std::numeric_limits<std::int64_t>::max())
                                         : std::to_string(std::numeric_limits<std::int32_t>::max()))
                                 : (wide ? std::to_string(std::numeric_limits<std::uint64_t>::max())
                                         : std::to_string(std::numeric_limits<std::uint32_t>::max()));
    return "a whole number from " + low + " to " + high;
  } else if constexpr (std::is_same<T, std::string>::value) {
    return "a string";
  } else {
    return "an object";
  }
}

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

/// The parser's assertion on a value of another kind than the archive reads
/// ("rapidjson internal assertion failure: IsNumber()") says neither the
/// member nor what it must hold: the member's name and its kind instead.
/// Other failures (a missing member, one that an inner reader named) pass
/// through.
template <class T>
[[noreturn]] void RethrowNamed(const char* name, const cereal::Exception& e) {
  const std::string what = e.what();
  if (what.rfind("rapidjson internal assertion failure", 0) != 0) throw;
  if constexpr (IsVector<T>::value) {
    using Element = typename T::value_type;
    if constexpr (IsVector<Element>::value) {
      throw cereal::Exception(std::string("\"") + name + "\" must be an array of arrays, each element " +
                              KindOf<typename Element::value_type>());
    } else {
      throw cereal::Exception(std::string("\"") + name + "\" must be an array, each element " + KindOf<Element>());
    }
  } else {
    throw cereal::Exception(std::string("\"") + name + "\" must be " + KindOf<T>());
  }
}

template <class T>
void Read(Archive& archive, const char* name, T& value) {
  try {
    archive(cereal::make_nvp(name, value));
  } catch (const cereal::Exception& e) {
    RethrowNamed<T>(name, e);
  }
}

/// A float member: read as a double and rounded once, from its text
/// (common::utils::CheckedFloat), not decimal to double to float.
void Read(Archive& archive, const char* name, float& value) {
  double wide = 0.0;
  Read(archive, name, wide);
  value = common::utils::CheckedFloat(name, wide);
}

void Read(Archive& archive, const char* name, std::vector<float>& values) {
  std::vector<double> wide;
  Read(archive, name, wide);
  values.resize(wide.size());
  for (std::size_t i = 0; i < wide.size(); ++i) values[i] = common::utils::CheckedFloat(name, wide[i]);
}

void Read(Archive& archive, const char* name, std::vector<std::vector<float>>& values) {
  std::vector<std::vector<double>> wide;
  Read(archive, name, wide);
  values.resize(wide.size());
  for (std::size_t i = 0; i < wide.size(); ++i) {
    values[i].resize(wide[i].size());
    for (std::size_t j = 0; j < wide[i].size(); ++j) values[i][j] = common::utils::CheckedFloat(name, wide[i][j]);
  }
}

/// Optional member: a missing key or a value of another kind stores
/// `fallback`.
template <class T>
void ReadOptional(Archive& archive, const char* name, T& value, const T& fallback) {
  cereal::load(archive, cereal::OptionalNameValuePair<T&>(name, value, fallback));
}

/// Enters the array under `name` and returns its length; throws when the
/// value is not an array. Elements are then entered with archive.startNode()
/// in order, and the array is left with archive.finishNode().
std::size_t EnterArray(Archive& archive, const char* name) {
  archive.setNextName(name);
  try {
    archive.startNode();
    cereal::size_type size = 0;
    archive.loadSize(size);
    return static_cast<std::size_t>(size);
  } catch (const cereal::RapidJSONException&) {
    throw cereal::Exception(std::string("\"") + name + "\" must be an array");
  }
}

/// Reads the first `count` numbers of the array under `name` into `values`;
/// further numbers are ignored, fewer fail the file.
void ReadLeadingNumbers(Archive& archive, const char* name, double* values, std::size_t count) {
  const std::size_t size = EnterArray(archive, name);
  if (size < count) {
    throw cereal::Exception(std::string("\"") + name + "\" holds " + std::to_string(size) + " numbers, " +
                            std::to_string(count) + " expected");
  }
  for (std::size_t i = 0; i < count; ++i) archive(values[i]);
  archive.finishNode();
}

void ReadPoints(Archive& archive, const char* name, std::vector<cv::Point_<float>>& points) {
  const std::size_t size = EnterArray(archive, name);
  std::vector<cv::Point_<float>> read(size);
  for (auto& point : read) {
    archive.startNode();
    Read(archive, "x", point.x);
    Read(archive, "y", point.y);
    archive.finishNode();
  }
  archive.finishNode();
  points = std::move(read);
}

/// Whether the object the archive is in has a member `name`, of any kind
/// (null too).
bool HasMember(Archive& archive, const char* name) {
  archive.setNextName(name);
  try {
    std::nullptr_t null;
    archive.loadValue(null);
    return true;
  } catch (const cereal::RapidJSONException&) {
    archive.setNextName(nullptr);
    return true;  // there, of another kind
  } catch (const cereal::Exception&) {
    archive.setNextName(nullptr);
    return false;  // not found
  }
}

/// Optional whole number under `name`, `min` to `max`. False when the key is
/// missing; a value that is present must be such a number: a fraction, an
/// exponent form (1e2), a number out of range, a text, true, false, null,
/// NaN, an array or an object fails the file naming the member (`whole` says
/// what kind of number, for the message), as it does for a required member,
/// instead of standing for the default.
bool ReadOptionalWhole(Archive& archive, const char* name, std::int64_t min, std::int64_t max, const char* whole,
                       std::int64_t* out) {
  if (!HasMember(archive, name)) return false;
  std::int64_t value = 0;
  archive.setNextName(name);
  try {
    archive.loadValue(value);
  } catch (const cereal::RapidJSONException&) {
    // Not a signed 64-bit integer: one above that range is named as such.
    std::uint64_t above = 0;
    archive.setNextName(name);
    try {
      archive.loadValue(above);
    } catch (const cereal::RapidJSONException&) {
      throw cereal::Exception(std::string("\"") + name + "\" must be " + whole);
    }
    throw cereal::Exception(std::string("\"") + name + "\" is " + std::to_string(above) + "; it must be " +
                            std::to_string(min) + " to " + std::to_string(max));
  }
  if (value < min || value > max) {
    throw cereal::Exception(std::string("\"") + name + "\" is " + std::to_string(value) + "; it must be " +
                            std::to_string(min) + " to " + std::to_string(max));
  }
  *out = value;
  return true;
}

/// Optional byte count under `name`, 0 to `max`: a missing key gives 0; a
/// number out of range, a fraction or a text fails the file.
std::uint32_t ReadOptionalByteCount(Archive& archive, const char* name, std::uint32_t max) {
  std::int64_t value = 0;
  if (!ReadOptionalWhole(archive, name, 0, max, "a whole number of bytes", &value)) return 0;
  return static_cast<std::uint32_t>(value);
}

/// Optional 32-bit integer under `name`: `fallback` when the key is missing;
/// anything present but such an integer fails the file.
void ReadOptionalInt32(Archive& archive, const char* name, std::int32_t& value, std::int32_t fallback) {
  std::int64_t read = 0;
  value = ReadOptionalWhole(archive, name, std::numeric_limits<std::int32_t>::min(),
                            std::numeric_limits<std::int32_t>::max(), "a whole number", &read)
              ? static_cast<std::int32_t>(read)
              : fallback;
}

/// Values that lidar consumers later turn into integers must be finite.
void RequireFinite(const char* name, double value) {
  if (!std::isfinite(value)) {
    throw cereal::Exception(std::string("\"") + name + "\" must be a finite number");
  }
}

/// A value as the text of an error message: "nan", "inf", "1e+39", "0.25".
std::string ValueText(double value) {
  std::ostringstream text;
  text << std::setprecision(9) << value;
  return text.str();
}

/// A number kept as a 32-bit float: it must be finite and within the float
/// range (1e39 would become infinity), since every point of the lidar is
/// computed from it.
float RequireFiniteFloat(const char* name, double value) {
  if (!std::isfinite(value)) {
    throw cereal::Exception(std::string("\"") + name + "\" is " + ValueText(value) + ", not a finite 32-bit number");
  }
  return common::utils::CheckedFloat(name, value);
}

void ReadFiniteFloat(Archive& archive, const char* name, float& value) {
  double wide = 0.0;
  Read(archive, name, wide);
  value = RequireFiniteFloat(name, wide);
}

/// Optional float member (a missing key or a value of another kind stores 0);
/// a number that is present must be finite.
void ReadOptionalFiniteFloat(Archive& archive, const char* name, float& value) {
  double wide = 0.0;
  ReadOptional(archive, name, wide, 0.0);
  value = RequireFiniteFloat(name, wide);
}

/// What the hardware reader holds a model's record to. `lasers`: the most
/// lasers it may declare, the laser ids its decoder can name (the VLP-32C
/// decoder also serves the VLP-64C and names lasers 0..63). `fired`: the
/// lasers whose returns every packet of the model carries, each of which the
/// record must describe (a laser without a correction has no direction: its
/// points would all lie at the lidar's origin); 0 for the VeloView decoder,
/// whose record's own num_lasers says how many its lidar has (32 or 64);
/// -1 for a model without a decoder here. For the models whose decoder reads
/// the distance resolution and the distance corrections (the Velodyne ones):
/// `count_m`, the distance of one count the lidar sends (its packets carry
/// distances as 16-bit counts of this size), and `range_m`, the farthest
/// distance it measures. The Hesai decoders read neither (their packets give
/// their own unit): 0.
struct LidarModelLimits {
  const char* type;
  std::int32_t lasers;
  std::int32_t fired;
  float count_m;
  float range_m;
};

constexpr LidarModelLimits kLidarModels[] = {
    {"Pandar40", 40, 40, 0.0f, 0.0f},        {"Pandar64", 64, 64, 0.0f, 0.0f},
    {"PandarQT", 64, 64, 0.0f, 0.0f},        {"VLP16db", 16, 16, 0.002f, 100.0f},
    {"RS32", 32, -1, 0.0f, 0.0f},            {"VeloView-VLP-32C", 64, 0, 0.004f, 200.0f},
    {"VeloView-VLP-64C", 64, 0, 0.004f, 200.0f},
};

/// The limits of the model string; a model without a decoder here is held
/// to the 256 rings that a point's ring byte can tell apart.
LidarModelLimits LimitsOf(const std::string& lidar_type) {
  for (const LidarModelLimits& model : kLidarModels) {
    if (lidar_type == model.type) return model;
  }
  return LidarModelLimits{"", 256, -1, 0.0f, 0.0f};
}

/// A 32-bit value as the text of a message: its shortest form ("0.002").
std::string FloatText(float value) {
  char text[32];
  const auto written = std::to_chars(text, text + sizeof(text), value);
  return std::string(text, written.ptr);
}

/// Refuses `value` of the member `name` outside `low`..`high`, naming both
/// and why the bounds are what they are.
void RequireWithin(const char* name, float value, float low, float high, const std::string& why) {
  if (value >= low && value <= high) return;
  throw cereal::Exception(std::string("\"") + name + "\" is " + FloatText(value) + "; it must be " + FloatText(low) +
                          " to " + FloatText(high) + " " + why);
}

/// The distance resolution, for a model whose decoder reads it: a distance
/// is a 16-bit count of the lidar times the resolution. Above the model's own
/// count every point decodes farther than it is, out of the range; below half
/// of it every point decodes at less than half its distance (the lidar's
/// clouds came out empty, or all within a metre).
void CheckResolution(const LidarModelLimits& model, const std::string& type, float resolution) {
  if (model.count_m == 0.0f) return;
  RequireWithin("distance_resolution_m", resolution, model.count_m / 2.0f, model.count_m,
                "metres per count for " + type + " (it counts distances in " + FloatText(model.count_m) + " m)");
}

/// A laser's corrections. Every decoder clamps the intensity to
/// min_intensity..max_intensity: with the minimum above the maximum every
/// point of the laser would get one intensity. For a model whose decoder
/// reads the distance corrections, each is a distance added to every point
/// (the distance corrections to the decoded distance, the offsets to the
/// point, the focal distance to the intensity's focal term). Within half the
/// model's range either way, the counts of the lowest resolution taken (half
/// the model's count: 65535 of them reach half its range) still decode to
/// distances from 0 to half the range; further out every point of the laser
/// can leave the range (or, far enough, lie at an infinity). The focal slope
/// only scales the focal term of the intensity, which the clamp keeps within
/// the span whatever its size: any finite slope decodes.
void CheckCorrection(const LidarModelLimits& model, const std::string& type, const LaserCorrection& c) {
  if (c.min_intensity > c.max_intensity) {
    throw cereal::Exception("\"min_intensity\" " + std::to_string(c.min_intensity) + " is above \"max_intensity\" " +
                            std::to_string(c.max_intensity) + " (every point would get one intensity)");
  }
  if (model.range_m == 0.0f) return;
  const float half = model.range_m / 2.0f;
  const std::string metres = "metres for " + type + " (within half its " + FloatText(model.range_m) + " m range)";
  const float range = half;
  RequireWithin("dist_correction", c.dist_correction, -range, range, metres);
  RequireWithin("dist_correction_x", c.dist_correction_x, -range, range, metres);
  RequireWithin("dist_correction_y", c.dist_correction_y, -range, range, metres);
  RequireWithin("vert_offset_correction", c.vert_offset_correction, -range, range, metres);
  RequireWithin("horiz_offset_correction", c.horiz_offset_correction, -range, range, metres);
  RequireWithin("focal_distance", c.focal_distance, -range, range, metres);
}

/// The record must describe each laser 0..lasers-1 that the model's packets
/// carry, and nothing else: a laser left out (or typed under another key)
/// would be decoded without a direction, every point at the lidar's origin.
void CheckLasersDescribed(const LidarHardwareConfig& config, const std::string& type, std::int32_t lasers) {
  if (lasers <= 0) return;
  const auto& corrections = config.laser_corrections;
  std::int32_t missing = -1;
  for (std::int32_t id = 0; id < lasers && missing < 0; ++id) {
    if (corrections.find(id) == corrections.end()) missing = id;
  }
  std::string stray;
  for (const auto& entry : corrections) {
    if (entry.first < 0 || entry.first >= lasers) {
      stray = std::to_string(entry.first);
      break;
    }
  }
  if (missing < 0 && stray.empty()) return;
  const std::string lasers_of = type + " (lasers 0 to " + std::to_string(lasers - 1) + ")";
  std::string text = "\"laser_corrections\"";
  if (missing >= 0) text += " does not describe laser " + std::to_string(missing);
  if (missing >= 0 && !stray.empty()) text += " and";
  if (!stray.empty()) text += " holds key " + stray + ", which is no laser";
  throw cereal::Exception(text + " of " + lasers_of);
}

/// Reads the record under "property" as a T and stores a copy of it.
template <class T>
void ReadProperty(Archive& archive, Any& property) {
  T record;
  Read(archive, "property", record);
  property = std::move(record);
}


double WrapAngle(double angle) { return std::fmod(std::fmod(angle, kTwoPi) + kTwoPi, kTwoPi); }

/// Azimuth window of the view sector in hundredths of a degree.
void DeriveAzimuthWindow(sensorconfig::StructLidarCalib& calib) {
  double half_width = 0.0;
  if (calib.view_width_rad > kTwoPi) {
    calib.view_width_rad = kTwoPi;
    half_width = kPi;
  } else {
    half_width = calib.view_width_rad * 0.5;
  }
  const double upper = WrapAngle(calib.view_direction_rad + half_width);
  const double lower = WrapAngle(calib.view_direction_rad - half_width);
  // Both lie in [0, 2 pi), so the results lie in [0.5, 36000.5].
  calib.azimuth_start = static_cast<std::int32_t>((kTwoPi - upper) * 100 * 180 / kPi + 0.5);
  calib.azimuth_end = static_cast<std::int32_t>((kTwoPi - lower) * 100 * 180 / kPi + 0.5);
  if (calib.azimuth_start == calib.azimuth_end) {
    calib.azimuth_start = 0;
    calib.azimuth_end = 36000;
  }
}

/// The time zone's offset in nanoseconds; a zone whose offset does not fit
/// 64 bits fails the file.
std::uint64_t TimeZoneOffsetNs(std::int32_t time_zone) {
  const double offset = static_cast<double>(static_cast<std::int64_t>(time_zone) * 3600) * 1e9;
  // 2^63 is exact in double; the range is the one a conversion to int64 accepts.
  if (!(offset >= -9223372036854775808.0 && offset < 9223372036854775808.0)) {
    throw cereal::Exception("\"time_zone\" " + std::to_string(time_zone) + " is out of range");
  }
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(offset));
}

/// Unsigned 32-bit value of which only the low 16 bits are kept.
std::uint16_t ReadLow16(Archive& archive, const char* name) {
  std::uint32_t value = 0;
  Read(archive, name, value);
  return static_cast<std::uint16_t>(value);
}

void ReadCameraBase(Archive& archive, CameraConfig& config, bool with_slave) {
  Read(archive, "number", config.number);
  if (with_slave) Read(archive, "slave", config.slave);
}

}  // namespace

// The recursive definition, (StrHash(s, pos + 1) * 33) ^ c, folds from the
// end of the string; this loop does the same without using stack per
// character.
std::uint32_t StrHash(const char* s, std::int32_t pos) {
  if (s == nullptr) return 5381u;
  const char* const first = s + pos;
  const char* last = first;
  while (*last != '\0') ++last;
  std::uint32_t hash = 5381u;
  while (last != first) {
    --last;
    const auto c = static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<signed char>(*last)));
    hash = (hash * 33u) ^ c;
  }
  return hash;
}

// --------------------------------------------------------------------------
// Lidar hardware

void load(Archive& archive, LaserCorrection& correction) {
  ReadFiniteFloat(archive, "rot_correction", correction.rot_correction);
  ReadFiniteFloat(archive, "vert_correction", correction.vert_correction);
  Read(archive, "laser_ring", correction.laser_ring);
  ReadOptionalFiniteFloat(archive, "dist_correction", correction.dist_correction);
  ReadOptionalFiniteFloat(archive, "dist_correction_x", correction.dist_correction_x);
  ReadOptionalFiniteFloat(archive, "dist_correction_y", correction.dist_correction_y);
  ReadOptionalFiniteFloat(archive, "vert_offset_correction", correction.vert_offset_correction);
  ReadOptionalFiniteFloat(archive, "focal_distance", correction.focal_distance);
  ReadOptionalFiniteFloat(archive, "focal_slope", correction.focal_slope);
  ReadOptional(archive, "two_pt_correction_available", correction.two_pt_correction_available, false);
  ReadOptionalFiniteFloat(archive, "horiz_offset_correction", correction.horiz_offset_correction);
  ReadOptionalInt32(archive, "max_intensity", correction.max_intensity, 255);
  ReadOptionalInt32(archive, "min_intensity", correction.min_intensity, 0);
  correction.cos_rot_correction = std::cos(correction.rot_correction);
  correction.sin_rot_correction = std::sin(correction.rot_correction);
  correction.cos_vert_correction = std::cos(correction.vert_correction);
  correction.sin_vert_correction = std::sin(correction.vert_correction);
}

void load(Archive& archive, RsLidarAdditionalConfig& config) {
  Read(archive, "intensity_cal", config.intensity_cal);
  Read(archive, "channel_num", config.channel_num);
  Read(archive, "curves_rate", config.curves_rate);
  Read(archive, "vert_angle", config.vert_angle);
  Read(archive, "hori_angle", config.hori_angle);
}

void load(Archive& archive, LidarHardwareConfig& config) {
  Read(archive, "lidar_type", config.lidar_type);
  ReadFiniteFloat(archive, "distance_resolution_m", config.distance_resolution_m);
  // Every distance is a raw count times the resolution: at 0 or below (also
  // a value so small that it is 0 as a float) every point would be dropped
  // and the clouds come out empty without a word.
  if (!(config.distance_resolution_m > 0.0f)) {
    throw cereal::Exception("\"distance_resolution_m\" is " + ValueText(config.distance_resolution_m) +
                            "; it must be a positive number of metres per count");
  }
  const LidarModelLimits model = LimitsOf(config.lidar_type);
  // The count sizes the parsers' ring tables: it is checked before anything
  // is built from the file.
  Read(archive, "num_lasers", config.num_lasers);
  const std::int32_t most = model.lasers;
  if (config.num_lasers < 1 || config.num_lasers > most) {
    throw cereal::Exception("\"num_lasers\" " + std::to_string(config.num_lasers) + " is outside 1.." +
                            std::to_string(most) + " for lidar_type \"" + config.lidar_type + "\"");
  }
  config.laser_corrections.clear();
  const std::size_t count = EnterArray(archive, "laser_corrections");
  for (std::size_t i = 0; i < count; ++i) {
    archive.startNode();
    std::int32_t key = 0;
    LaserCorrection correction;
    Read(archive, "key", key);
    try {
      Read(archive, "value", correction);
    } catch (const cereal::Exception& e) {
      throw cereal::Exception("laser " + std::to_string(key) + ": " + e.what());
    }
    archive.finishNode();
    config.laser_corrections.emplace(key, correction);  // the first of a key stays
  }
  archive.finishNode();
  const std::string refusal = LidarHardwareRefusal(config, config.lidar_type);
  if (!refusal.empty()) throw cereal::Exception(refusal);
  if (config.lidar_type == "RS32") {
    RsLidarAdditionalConfig additional;
    Read(archive, "additional_config", additional);
    config.additional_config = std::move(additional);
  }
}

std::int32_t LidarLasersToDescribe(const LidarHardwareConfig& config, const std::string& decoder_type) {
  const LidarModelLimits model = LimitsOf(decoder_type);
  if (model.fired > 0) return model.fired;
  if (model.fired == 0) return std::max(config.num_lasers, 0);
  return 0;
}

std::string LidarHardwareRefusal(const LidarHardwareConfig& config, const std::string& decoder_type) {
  const LidarModelLimits model = LimitsOf(decoder_type);
  try {
    CheckResolution(model, decoder_type, config.distance_resolution_m);
    CheckLasersDescribed(config, decoder_type, LidarLasersToDescribe(config, decoder_type));
    for (const auto& [id, correction] : config.laser_corrections) {
      try {
        CheckCorrection(model, decoder_type, correction);
      } catch (const cereal::Exception& e) {
        throw cereal::Exception("laser " + std::to_string(id) + ": " + e.what());
      }
    }
  } catch (const cereal::Exception& e) {
    return e.what();
  }
  return std::string();
}

// --------------------------------------------------------------------------
// Camera and vehicle hardware

void load(Archive& archive, CameraFrameSkip& skip) {
  Read(archive, "frame_record_num", skip.frame_record_num);
  Read(archive, "frame_skip_num", skip.frame_skip_num);
}

void load(Archive& archive, IMX290Attr& attr) {
  ReadCameraBase(archive, attr, true);
  Read(archive, "port", attr.port);
  Read(archive, "framerate_in", attr.framerate_in);
  Read(archive, "camera_type", attr.camera_type);
  Read(archive, "mask", attr.mask);
  Read(archive, "write_path", attr.write_path);
  Read(archive, "max9286_address", attr.max9286_address);
  Read(archive, "max9271_address", attr.max9271_address);
  Read(archive, "sensor_address", attr.sensor_address);
  Read(archive, "board", attr.board);
  Read(archive, "i2c_device", attr.i2c_device);
  Read(archive, "csi_lanes", attr.csi_lanes);
  Read(archive, "serialize", attr.serialize);
  Read(archive, "embedded_lines_top", attr.embedded_lines_top);
  Read(archive, "embedded_lines_bottom", attr.embedded_lines_bottom);
  Read(archive, "camera_frame_skip", attr.camera_frame_skip);
}

void load(Archive& archive, IMXCustomAttr& attr) {
  ReadCameraBase(archive, attr, true);
  Read(archive, "port", attr.port);
  Read(archive, "rig_file_path", attr.rig_file_path);
  Read(archive, "isp_file_path", attr.isp_file_path);
  Read(archive, "serialize", attr.serialize);
  Read(archive, "write_path", attr.write_path);
  Read(archive, "camera_frame_skip", attr.camera_frame_skip);
}

void load(Archive& archive, NvdwAttr& attr) {
  ReadCameraBase(archive, attr, true);
  Read(archive, "port", attr.port);
  Read(archive, "datatype", attr.datatype);
  Read(archive, "protocal", attr.protocal);
  Read(archive, "framerate_in", attr.framerate_in);
  Read(archive, "camera_type", attr.camera_type);
  Read(archive, "mask", attr.mask);
  Read(archive, "serialize", attr.serialize);
  Read(archive, "write_path", attr.write_path);
  Read(archive, "camera_frame_skip", attr.camera_frame_skip);
}

void load(Archive& archive, CameraPylonId& id) {
  Read(archive, "camera_name", id.camera_name);
  Read(archive, "device_user_id", id.device_user_id);
  Read(archive, "param_set", id.param_set);
}

void load(Archive& archive, CameraPylonAttr& attr) {
  ReadCameraBase(archive, attr, true);
  Read(archive, "port_id", attr.port_id);
  Read(archive, "width", attr.width);
  Read(archive, "height", attr.height);
  Read(archive, "buffer_size", attr.buffer_size);
  Read(archive, "framerate_in", attr.framerate_in);
  Read(archive, "write_path", attr.write_path);
  Read(archive, "cameras", attr.cameras);
}

void load(Archive& archive, CameraZMQAttrEach& camera) {
  std::uint32_t id = 0;
  Read(archive, "id", id);
  camera.id = static_cast<std::uint8_t>(id);
  Read(archive, "publish_ip", camera.publish_ip);
  Read(archive, "publish_port", camera.publish_port);
}

void load(Archive& archive, CameraZMQAttr& attr) {
  ReadCameraBase(archive, attr, false);
  Read(archive, "ip", attr.ip);
  Read(archive, "port_id", attr.port_id);
  Read(archive, "width", attr.width);
  Read(archive, "height", attr.height);
  Read(archive, "framerate_in", attr.framerate_in);
  Read(archive, "write_path", attr.write_path);
  Read(archive, "cameras", attr.cameras);
}

void load(Archive& archive, IPCCameraAttr& attr) {
  Read(archive, "port", attr.port);
  std::string process_idx;
  Read(archive, "process_idx", process_idx);
  // Each reading process gets its own channel name.
  attr.process_idx = process_idx + "_" + std::to_string(::getpid());
}

void load(Archive& archive, VirtualAttr& attr) {
  Read(archive, "protocal", attr.protocal);
  Read(archive, "datatype", attr.datatype);
  Read(archive, "path", attr.path);
  Read(archive, "loop", attr.loop);
}

void load(Archive& archive, VirtualAttrs& attrs) { Read(archive, "configs", attrs.configs); }

void load(Archive& archive, VehicleConfig::Wheel& wheel) {
  Read(archive, "x", wheel.x);
  Read(archive, "y", wheel.y);
}

void load(Archive& archive, VehicleConfig& config) {
  Read(archive, "car_center_height", config.car_center_height);
  Read(archive, "wheel_track", config.wheel_track);
  Read(archive, "wheel_base", config.wheel_base);
  Read(archive, "front_right_wheel", config.front_right_wheel);
  Read(archive, "front_left_wheel", config.front_left_wheel);
  Read(archive, "back_right_wheel", config.back_right_wheel);
  Read(archive, "back_left_wheel", config.back_left_wheel);
  Read(archive, "car_width", config.car_width);
  Read(archive, "car_length", config.car_length);
  Read(archive, "car_height", config.car_height);
  Read(archive, "front_axis_to_front_bumper", config.front_axis_to_front_bumper);
  Read(archive, "rear_axis_to_rear_bumper", config.rear_axis_to_rear_bumper);
}

// --------------------------------------------------------------------------
// Camera control file

void load(Archive& archive, CameraControl::Specification& entry) {
  Read(archive, "name", entry.name);
  Read(archive, "ids", entry.ids);
}

void load(Archive& archive, CameraControl& control) {
  const std::size_t count = EnterArray(archive, "specification");
  control.specification.clear();
  for (std::size_t i = 0; i < count; ++i) {
    archive.startNode();
    std::string key;
    CameraControl::Specification entry;
    Read(archive, "key", key);
    Read(archive, "value", entry);
    archive.finishNode();
    control.specification.emplace(std::move(key), std::move(entry));  // the first of a key stays
  }
  archive.finishNode();
}

namespace sensorconfig {

StructCamInternalCalib::StructCamInternalCalib(const StructCamInternalCalib& other)
    : img_dist_w(other.img_dist_w),
      img_dist_h(other.img_dist_h),
      img_dist_type(other.img_dist_type),
      cam_K(other.cam_K.clone()),
      cam_dist(other.cam_dist.clone()) {}

StructExternalCalib::StructExternalCalib(const StructExternalCalib& other)
    : sensor_calib(other.sensor_calib.clone()), time_lag(other.time_lag) {}

// --------------------------------------------------------------------------
// Kinds

namespace {

constexpr std::uint32_t KeywordHash(const char* s) {
  const char* last = s;
  while (*last != '\0') ++last;
  std::uint32_t hash = 5381u;
  while (last != s) {
    --last;
    hash = (hash * 33u) ^ static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<signed char>(*last)));
  }
  return hash;
}

static_assert(KeywordHash("lidar") == 194663895u, "keyword hash");
static_assert(KeywordHash("gnss") == 2088323884u, "keyword hash");
static_assert(KeywordHash("can") == 193419497u, "keyword hash");
static_assert(KeywordHash("radar") == 194663617u, "keyword hash");
static_assert(KeywordHash("relational") == 4252489070u, "keyword hash");
static_assert(KeywordHash("vehicle") == 4127493597u, "keyword hash");
static_assert(KeywordHash("imu") == 193423156u, "keyword hash");
static_assert(KeywordHash("dual_ant") == 2249961853u, "keyword hash");
static_assert(KeywordHash("odometer") == 2232050794u, "keyword hash");
static_assert(KeywordHash("unknown") == 3766950701u, "keyword hash");
static_assert(KeywordHash("extrinsic") == 1630981920u, "keyword hash");
static_assert(KeywordHash("homography") == 935683765u, "keyword hash");
static_assert(KeywordHash("h_matrix") == 1510929705u, "keyword hash");
static_assert(KeywordHash("hardware") == 1270078203u, "keyword hash");

// Kind 6 has no keyword; a string of this hash selects it.
constexpr std::uint32_t kReservedDeviceHash = 4241438707u;

}  // namespace

SensorDeviceType DeviceTypeFromKeyword(const std::string& keyword) {
  switch (StrHash(keyword.c_str(), 0)) {
    case KeywordHash("lidar"): return DEVICE_LIDAR;
    case KeywordHash("gnss"): return DEVICE_GNSS;
    case KeywordHash("can"): return DEVICE_CAN;
    case KeywordHash("radar"): return DEVICE_RADAR;
    case KeywordHash("relational"): return DEVICE_RELATIONAL;
    case kReservedDeviceHash: return DEVICE_RESERVED;
    case KeywordHash("vehicle"): return DEVICE_VEHICLE;
    case KeywordHash("imu"): return DEVICE_IMU;
    case KeywordHash("dual_ant"): return DEVICE_DUAL_ANT;
    case KeywordHash("odometer"): return DEVICE_ODOMETER;
    case KeywordHash("unknown"): return DEVICE_UNKNOWN;
    default: return DEVICE_CAMERA;
  }
}

SensorParamType ParamTypeFromKeyword(const std::string& keyword) {
  switch (StrHash(keyword.c_str(), 0)) {
    case KeywordHash("extrinsic"): return PARAM_EXTRINSIC;
    case KeywordHash("homography"): return PARAM_HOMOGRAPHY;
    case KeywordHash("h_matrix"): return PARAM_H_MATRIX;
    case KeywordHash("hardware"): return PARAM_HARDWARE;
    case KeywordHash("unknown"): return PARAM_UNKNOWN;
    default: return PARAM_INTRINSIC;
  }
}

bool SensorInfo::IsIntrinsic() const { return param_type == PARAM_INTRINSIC; }
bool SensorInfo::IsExtrinsic() const { return param_type == PARAM_EXTRINSIC; }
bool SensorInfo::IsHomography() const { return param_type == PARAM_HOMOGRAPHY; }
bool SensorInfo::IsHmatrix() const { return param_type == PARAM_H_MATRIX; }
bool SensorInfo::IsHardware() const { return param_type == PARAM_HARDWARE; }
bool SensorInfo::IsCamera() const { return device_type == DEVICE_CAMERA; }
bool SensorInfo::IsLidar() const { return device_type == DEVICE_LIDAR; }
bool SensorInfo::IsCan() const { return device_type == DEVICE_CAN; }
bool SensorInfo::IsGnss() const { return device_type == DEVICE_GNSS; }
bool SensorInfo::IsRadar() const { return device_type == DEVICE_RADAR; }
bool SensorInfo::IsRelational() const { return device_type == DEVICE_RELATIONAL; }
bool SensorInfo::IsVehicle() const { return device_type == DEVICE_VEHICLE; }
bool SensorInfo::IsImu() const { return device_type == DEVICE_IMU; }
bool SensorInfo::IsDual_ant() const { return device_type == DEVICE_DUAL_ANT; }
bool SensorInfo::IsOdometer() const { return device_type == DEVICE_ODOMETER; }

std::string SensorInfo::GetDeviceName() const {
  switch (device_type) {
    case DEVICE_CAMERA: return "camera";
    case DEVICE_LIDAR: return "lidar";
    case DEVICE_GNSS: return "gnss";
    case DEVICE_CAN: return "can";
    case DEVICE_RADAR: return "radar";
    case DEVICE_RELATIONAL: return "relational";
    case DEVICE_VEHICLE: return "vehicle";
    case DEVICE_IMU: return "imu";
    case DEVICE_DUAL_ANT: return "dual_ant";
    case DEVICE_ODOMETER: return "odometer";
    default: return "UNKNOWN";
  }
}

std::string SensorInfo::GetParamName() const {
  switch (param_type) {
    case PARAM_INTRINSIC: return "intrinsic";
    case PARAM_EXTRINSIC: return "extrinsic";
    case PARAM_HOMOGRAPHY: return "homography";
    case PARAM_H_MATRIX: return "h_matrix";
    case PARAM_HARDWARE: return "hardware";
    default: return "UNKNOWN";
  }
}

// --------------------------------------------------------------------------
// Calibration records

void load(Archive& archive, StructCamInternalCalib& calib) {
  Read(archive, "img_dist_w", calib.img_dist_w);
  Read(archive, "img_dist_h", calib.img_dist_h);
  Read(archive, "img_dist_type", calib.img_dist_type);
  Read(archive, "cam_K", calib.cam_K);
  Read(archive, "cam_dist", calib.cam_dist);
}

void load(Archive& archive, StructExternalCalib& calib) {
  Read(archive, "time_lag", calib.time_lag);
  Read(archive, "sensor_calib", calib.sensor_calib);
}

void load(Archive& archive, StructCamHomography& homography) {
  ReadPoints(archive, "src_quad", homography.src_quad);
  ReadPoints(archive, "dst_quad", homography.dst_quad);
}

void load(Archive& archive, StructHMatrix& matrix) { Read(archive, "h_matrix", matrix.h_matrix); }

void load(Archive& archive, StructCanCalib& calib) {
  Read(archive, "can_yaw_rate_scale", calib.can_yaw_rate_scale);
  Read(archive, "can_yaw_rate_offset", calib.can_yaw_rate_offset);
  Read(archive, "can_velocity_scale", calib.can_velocity_scale);
  Read(archive, "can_velocity_offset", calib.can_velocity_offset);
}

void load(Archive& archive, StructGnssCalib& calib) {
  Read(archive, "roll", calib.roll);
  Read(archive, "pitch", calib.pitch);
  Read(archive, "yaw", calib.yaw);
  Read(archive, "heading", calib.heading);
}

void load(Archive& archive, StructIMUCalib& calib) {
  ReadLeadingNumbers(archive, "accel_bias", calib.accel_bias, 3);
  ReadLeadingNumbers(archive, "gyro_bias", calib.gyro_bias, 3);
  ReadLeadingNumbers(archive, "accel_scale", calib.accel_scale, 3);
  ReadLeadingNumbers(archive, "gyro_scale", calib.gyro_scale, 3);
}

void load(Archive& archive, StructOdometerCalib& calib) { Read(archive, "speed_scale", calib.speed_scale); }

void load(Archive& archive, StructDualantCalib& calib) { Read(archive, "heading_offset", calib.heading_offset); }

// --------------------------------------------------------------------------
// Lidar calibration

void load(Archive& archive, StructLidarCalib& calib) {
  Read(archive, "lidar_type", calib.lidar_type);
  Read(archive, "is_open", calib.is_open);
  Read(archive, "lidar_ids", calib.lidar_ids);
  Read(archive, "is_fusion", calib.is_fusion);
  Read(archive, "use_undist", calib.use_undist);
  Read(archive, "max_range_m", calib.max_range_m);
  Read(archive, "min_range_m", calib.min_range_m);
  Read(archive, "view_direction_rad", calib.view_direction_rad);
  Read(archive, "view_width_rad", calib.view_width_rad);
  Read(archive, "target_frame", calib.target_frame);
  Read(archive, "ip_addr", calib.ip_addr);
  calib.port = ReadLow16(archive, "port");
  Read(archive, "buffer_size", calib.buffer_size);
  std::int32_t max_output_count = 0;
  Read(archive, "max_output_count", max_output_count);
  calib.max_output_count = static_cast<std::int16_t>(max_output_count);
  calib.receive_buffer_bytes =
      ReadOptionalByteCount(archive, "receive_buffer_bytes", sensorconfig::kMaxReceiveBufferBytes);

  RequireFinite("max_range_m", calib.max_range_m);
  RequireFinite("min_range_m", calib.min_range_m);
  // Every decoded distance is 0 or more: a window that ends before 0, or
  // does not end after it starts, keeps no point.
  if (!(calib.max_range_m > 0.0 && calib.max_range_m > calib.min_range_m)) {
    throw cereal::Exception("\"max_range_m\" is " + ValueText(calib.max_range_m) +
                            "; it must be above 0 and above \"min_range_m\" (" + ValueText(calib.min_range_m) +
                            "), or no point is kept");
  }
  RequireFinite("view_direction_rad", calib.view_direction_rad);
  RequireFinite("view_width_rad", calib.view_width_rad);
  DeriveAzimuthWindow(calib);

  if (calib.lidar_type == "RS32") {
    StructRsLidarAdditionalCalib additional;
    archive.setNextName("additional_param");
    archive.startNode();
    additional.status_port = ReadLow16(archive, "status_port");
    Read(archive, "is_open", additional.is_open);
    Read(archive, "status_buffer_size", additional.status_buffer_size);
    archive.finishNode();
    calib.additional_param = additional;
  } else if (calib.lidar_type == "Pandar64" || calib.lidar_type == "Pandar40" || calib.lidar_type == "PandarQT") {
    StructHesaiLidarAdditionalCalib additional;
    archive.setNextName("additional_param");
    archive.startNode();
    Read(archive, "is_gps_time", additional.is_gps_time);
    Read(archive, "time_zone", additional.time_zone);
    archive.finishNode();
    additional.time_offset_ns = TimeZoneOffsetNs(additional.time_zone);
    calib.additional_param = additional;
  }
}

// --------------------------------------------------------------------------
// Hardware entry

void load(Archive& archive, StructHardwareInfo& info) {
  Read(archive, "type", info.type);
  const std::string& type = info.type;
  if (type == "CameraIMX290") {
    ReadProperty<IMX290Attr>(archive, info.property);
  } else if (type == "CameraIMXCustom") {
    ReadProperty<IMXCustomAttr>(archive, info.property);
  } else if (type == "CameraPylon") {
    ReadProperty<CameraPylonAttr>(archive, info.property);
  } else if (type == "CameraZMQ") {
    ReadProperty<CameraZMQAttr>(archive, info.property);
  } else if (type == "CameraNvdw") {
    ReadProperty<NvdwAttr>(archive, info.property);
  } else if (type == "CameraVirtual") {
    ReadProperty<VirtualAttrs>(archive, info.property);
  } else if (type == "CameraIPC") {
    ReadProperty<IPCCameraAttr>(archive, info.property);
  } else if (type == "Lidar") {
    ReadProperty<LidarHardwareConfig>(archive, info.property);
  } else if (type == "Vehicle") {
    ReadProperty<VehicleConfig>(archive, info.property);
  } else {
    // Not a failure: the set still loads, with an empty property. Coloured
    // only on a terminal: a node's log file gets plain text.
    const bool terminal = ::isatty(STDOUT_FILENO) == 1;
    std::cout << (terminal ? "\033[1;36m" : "") << "[LOAD] Unknown hardware type to load: " << type
              << (terminal ? "\033[0m" : "") << " \t" << ORV_LOG_FILE << ":" << __LINE__ << std::endl;
  }
}

// --------------------------------------------------------------------------
// Sensor parameter file

namespace {

template <class Record>
void ReadParam(Archive& archive, SensorInfo& info) {
  Record record;
  Read(archive, "param", record);
  info.param = std::move(record);
}

}  // namespace

void load(Archive& archive, SensorInfo& info) {
  Read(archive, "sensor_name", info.sensor_name);
  Read(archive, "target_sensor_name", info.target_sensor_name);
  std::string keyword;
  Read(archive, "device_type", keyword);
  info.device_type = DeviceTypeFromKeyword(keyword);
  Read(archive, "param_type", keyword);
  info.param_type = ParamTypeFromKeyword(keyword);

  switch (info.param_type) {
    case PARAM_EXTRINSIC:
      ReadParam<StructExternalCalib>(archive, info);
      return;
    case PARAM_HARDWARE:
      ReadParam<StructHardwareInfo>(archive, info);
      return;
    case PARAM_HOMOGRAPHY:
      if (info.device_type == DEVICE_CAMERA) ReadParam<StructCamHomography>(archive, info);
      return;
    case PARAM_H_MATRIX:
      if (info.device_type == DEVICE_CAMERA) ReadParam<StructHMatrix>(archive, info);
      return;
    case PARAM_INTRINSIC:
      switch (info.device_type) {
        case DEVICE_CAMERA: ReadParam<StructCamInternalCalib>(archive, info); return;
        case DEVICE_LIDAR: ReadParam<StructLidarCalib>(archive, info); return;
        case DEVICE_GNSS: ReadParam<StructGnssCalib>(archive, info); return;
        case DEVICE_CAN: ReadParam<StructCanCalib>(archive, info); return;
        case DEVICE_IMU: ReadParam<StructIMUCalib>(archive, info); return;
        case DEVICE_DUAL_ANT: ReadParam<StructDualantCalib>(archive, info); return;
        case DEVICE_ODOMETER: ReadParam<StructOdometerCalib>(archive, info); return;
        default: return;
      }
    default:
      return;
  }
}

}  // namespace sensorconfig
}  // namespace orvanta
