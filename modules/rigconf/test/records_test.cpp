/*
 * Builds JSON sensor files from small pieces of text, loads them through the cereal-based readers
 * and compares the resulting records, or the refusal and its log text, with what is expected. Most
 * tests take one path: helper functions give a complete, valid set of members, the test swaps or
 * erases a member, a fixture method writes the file and loads it, and AnyCast takes the typed
 * record out of SensorInfo::param. Hardware records sit one level deeper, in
 * StructHardwareInfo::property. Member values are raw JSON text, so a test can put a value of the
 * wrong kind where a right one belongs. Two parameterized tables cover the lidar hardware limits
 * and the laser keys.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "config_fixture.h"
#include "groundwork/status.h"
#include "groundwork/testing/json_number_cases.h"
#include "groundwork/testing/log_capture.h"
#include "serialization/sensor_config_readers.h"

namespace orvanta {
namespace sensorconfig {
namespace {

using common::utils::CerealMethod;
using testing::Matrix;
using testing::Members;
using testing::Object;
using testing::Quote;
using testing::SensorFile;

// Gives every test here a folder to write into, through Write and root_ of the base class, and one
// call that writes and reads a sensor file. The lidar and camera fixtures further down derive from
// it and add the step that unwraps their own record.
class RecordsTest : public testing::TempFolder {
 protected:
  /// Reads a sensor parameter file with the given parts; AD_STATUS_SUCCESS or
  /// AD_STATUS_INVALID_ARGUMENTS.
  int Load(const std::string& device, const std::string& param_type, const std::string& param,
           SensorInfo* info, const std::string& sensor = "s1", const std::string& target = "s1") {
    // SensorFile takes the sensor and target names first, while Load takes them last so that they
    // can default to the same "s1". Each Load writes to the same relative path, and the hardware
    // value test looks for "/dev/file.json" in the refusal, so a new name here must be changed
    // there too.
    const auto path = Write("dev/file.json", SensorFile(sensor, target, device, param_type, param));
    return CerealMethod<SensorInfo>::LoadJSON(path, info);
  }
};

// ---------------------------------------------------------------------------
// Kinds

TEST(StrHashTest, FoldsFromTheEndWithSignedBytes) {
  // The hash starts from 5381 and, going from the last character to the one at the given index,
  // multiplies by 33 and then XORs the character in, modulo 2^32. An empty string therefore gives
  // the bare seed.
  EXPECT_EQ(StrHash("", 0), 5381u);
  // 5381 * 33 = 177573, and 177573 XOR 97 ('a') = 177604.
  EXPECT_EQ(StrHash("a", 0), 177604u);
  // Five characters pin the direction of the fold: the 'r' goes in first and the 'l' last. Folding
  // from the front would give another number.
  EXPECT_EQ(StrHash("lidar", 0), 194663895u);
  // The byte 0xC3 counts as the signed value -61, which widens to 0xFFFFFFC3 before the XOR with
  // 177573, so the upper bits flip as well: 0x0002B5A5 XOR 0xFFFFFFC3 = 0xFFFD4A66 = 4294789734.
  // Reading it as unsigned would leave the result small.
  EXPECT_EQ(StrHash("\xC3", 0), 4294789734u);
  // The second argument is the index at which the hashed part begins, so skipping the 'x' gives
  // the hash of "lidar".
  EXPECT_EQ(StrHash("xlidar", 1), 194663895u);
  // A null pointer is taken as an empty string and yields the seed.
  EXPECT_EQ(StrHash(nullptr, 0), 5381u);
  // A long keyword must not exhaust the stack.
  const std::string long_text(1 << 24, 'q');
  // The result is not compared; returning at all is the check. With 2^24 characters (16777216),
  // one stack frame per character would need far more than a usual thread stack.
  StrHash(long_text.c_str(), 0);
}

// Keywords are case-sensitive, and one that matches nothing does not fail: a device falls back to
// DEVICE_CAMERA and a parameter type to PARAM_INTRINSIC.
TEST(SensorKindsTest, KeywordsMapByHash) {
  // Besides the real keywords the table holds near misses: the empty string, "Lidar" with a
  // capital and the misspelt "lidr" all give the camera. "unknown" is a keyword of its own, but
  // "UNKNOWN" is not and becomes a camera too.
  const std::vector<std::pair<std::string, SensorDeviceType>> devices = {
      {"camera", DEVICE_CAMERA},      {"", DEVICE_CAMERA},          {"Lidar", DEVICE_CAMERA},
      {"lidr", DEVICE_CAMERA},        {"lidar", DEVICE_LIDAR},      {"gnss", DEVICE_GNSS},
      {"can", DEVICE_CAN},            {"radar", DEVICE_RADAR},      {"relational", DEVICE_RELATIONAL},
      {"vehicle", DEVICE_VEHICLE},    {"imu", DEVICE_IMU},          {"dual_ant", DEVICE_DUAL_ANT},
      {"odometer", DEVICE_ODOMETER},  {"unknown", DEVICE_UNKNOWN},  {"UNKNOWN", DEVICE_CAMERA},
  };
  for (const auto& [keyword, kind] : devices) EXPECT_EQ(DeviceTypeFromKeyword(keyword), kind) << keyword;
  // "Extrinsic" with a capital shows the fallback for parameter types: it reads as intrinsic, not
  // as extrinsic.
  const std::vector<std::pair<std::string, SensorParamType>> params = {
      {"intrinsic", PARAM_INTRINSIC},   {"Extrinsic", PARAM_INTRINSIC}, {"extrinsic", PARAM_EXTRINSIC},
      {"homography", PARAM_HOMOGRAPHY}, {"h_matrix", PARAM_H_MATRIX},   {"hardware", PARAM_HARDWARE},
      {"unknown", PARAM_UNKNOWN},
  };
  for (const auto& [keyword, kind] : params) EXPECT_EQ(ParamTypeFromKeyword(keyword), kind) << keyword;
}

// A record that was never loaded has the unknown kinds, and no predicate holds for them. The name
// printed for them is "UNKNOWN" in capitals, which does not read back as a keyword: it would come
// out as DEVICE_CAMERA.
TEST(SensorKindsTest, NamesAndPredicates) {
  SensorInfo info;
  EXPECT_EQ(info.sensor_name, "unknown");
  EXPECT_EQ(info.device_type, DEVICE_UNKNOWN);
  EXPECT_EQ(info.param_type, PARAM_UNKNOWN);
  EXPECT_EQ(info.GetDeviceName(), "UNKNOWN");
  EXPECT_EQ(info.GetParamName(), "UNKNOWN");
  // All the predicates are joined into one value so that a single one answering true for
  // DEVICE_UNKNOWN fails the test.
  const bool any_device = info.IsCamera() || info.IsLidar() || info.IsGnss() || info.IsCan() || info.IsRadar() ||
                          info.IsRelational() || info.IsVehicle() || info.IsImu() || info.IsDual_ant() ||
                          info.IsOdometer();
  EXPECT_FALSE(any_device);
  EXPECT_FALSE(info.IsIntrinsic() || info.IsExtrinsic() || info.IsHomography() || info.IsHmatrix() ||
               info.IsHardware());

  // Integers without a device name must give "UNKNOWN" instead of indexing outside a table. The
  // values are below zero, between the others and high, so a plain upper bound check would not be
  // enough to pass.
  for (const auto bad : {-1, 6, 12}) {
    info.device_type = static_cast<SensorDeviceType>(bad);
    EXPECT_EQ(info.GetDeviceName(), "UNKNOWN") << bad;
  }
  info.param_type = static_cast<SensorParamType>(-1);
  EXPECT_EQ(info.GetParamName(), "UNKNOWN");
  // The spelling of these two predicates, IsDual_ant and IsHmatrix, differs from the keywords
  // "dual_ant" and "h_matrix" that the name methods return.
  info.device_type = DEVICE_DUAL_ANT;
  info.param_type = PARAM_H_MATRIX;
  EXPECT_TRUE(info.IsDual_ant());
  EXPECT_TRUE(info.IsHmatrix());
  EXPECT_EQ(info.GetDeviceName(), "dual_ant");
  EXPECT_EQ(info.GetParamName(), "h_matrix");
}

// ---------------------------------------------------------------------------
// Sensor parameter file

TEST_F(RecordsTest, ParamIsReadOnlyForCombinationsThatCarryOne) {
  SensorInfo info;
  // A lidar intrinsic needs its param, so an empty one fails the file.
  EXPECT_EQ(Load("lidar", "intrinsic", "", &info), AD_STATUS_INVALID_ARGUMENTS);

  SensorInfo radar;
  // A radar intrinsic has nothing to read in param, so the same empty text loads. The header is
  // still filled in, and param stays empty.
  ASSERT_EQ(Load("radar", "intrinsic", "", &radar, "radar_front", "radar_front"), AD_STATUS_SUCCESS);
  EXPECT_TRUE(radar.param.empty());
  EXPECT_EQ(radar.sensor_name, "radar_front");
  EXPECT_TRUE(radar.IsRadar());
  EXPECT_TRUE(radar.IsIntrinsic());

  // One source point and no destination points: the reader does not ask for the two lists to have
  // equal lengths.
  const std::string quad = R"({"src_quad": [{"x": 1, "y": 2.5}], "dst_quad": []})";
  SensorInfo lidar_homography;
  // The same quad text under a lidar loads but is left unread, because a homography is carried by
  // the camera only. The empty param is what tells the caller that nothing was taken.
  ASSERT_EQ(Load("lidar", "homography", quad, &lidar_homography), AD_STATUS_SUCCESS);
  EXPECT_TRUE(lidar_homography.param.empty());

  SensorInfo camera;
  // "cam" is not a keyword. It loads as a camera through the fallback for unmatched device
  // keywords, which is why the homography is read here.
  ASSERT_EQ(Load("cam", "homography", quad, &camera), AD_STATUS_SUCCESS);
  // AnyCast gives a pointer that is null when the param holds another type, so it is checked
  // before use. The pointer refers into the SensorInfo and is valid only as long as that object
  // keeps its param.
  const auto* homography = AnyCast<StructCamHomography>(camera.param);
  ASSERT_NE(homography, nullptr);
  ASSERT_EQ(homography->src_quad.size(), 1u);
  EXPECT_EQ(homography->src_quad[0], cv::Point2f(1.0f, 2.5f));
  EXPECT_TRUE(homography->dst_quad.empty());

  SensorInfo missing_y;
  // A point without "y" refuses the whole file instead of standing for zero.
  EXPECT_EQ(Load("camera", "homography", R"({"src_quad": [{"x": 1}], "dst_quad": []})", &missing_y),
            AD_STATUS_INVALID_ARGUMENTS);

  // Extrinsics of every kind carry the pair's matrix and lag.
  const std::string extrinsic =
      Object({{"time_lag", "-5"}, {"sensor_calib", Matrix(2, 2, "[[1, 2], [3, 4]]", 6)}});
  // The extrinsic record does not depend on the device kind, so even "unknown" has to yield a
  // StructExternalCalib. The names differ ("a" and "b") to show that the target is kept apart from
  // the sensor.
  for (const std::string device : {"radar", "relational", "lidar", "vehicle", "unknown"}) {
    SensorInfo pair;
    ASSERT_EQ(Load(device, "extrinsic", extrinsic, &pair, "a", "b"), AD_STATUS_SUCCESS) << device;
    const auto* calib = AnyCast<StructExternalCalib>(pair.param);
    ASSERT_NE(calib, nullptr) << device;
    EXPECT_EQ(calib->time_lag, -5);
    EXPECT_EQ(calib->sensor_calib.type(), CV_32FC1);
    // at(1, 0) is row 1, column 0, which is 3 in [[1, 2], [3, 4]]. A transposed read would give 2.
    EXPECT_EQ(calib->sensor_calib.at<float>(1, 0), 3.0f);
    EXPECT_EQ(pair.target_sensor_name, "b");
  }
  SensorInfo fractional_lag;
  // The lag is a whole number, and 2.5 is refused rather than cut to 2.
  EXPECT_EQ(Load("radar", "extrinsic", Object({{"time_lag", "2.5"}, {"sensor_calib", Matrix(1, 1, "[[1]]")}}),
                 &fractional_lag),
            AD_STATUS_INVALID_ARGUMENTS);
}

// Each text would load but for its one defect: a radar needs no param, and a param_type that
// matches no keyword counts as intrinsic. The failure can then only come from the missing or
// numeric header member.
TEST_F(RecordsTest, RequiredHeaderMembersMustBeStrings) {
  // The outer key "i" is arbitrary here; the members inside it make up the record.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"no sensor_name", R"({"i": {"target_sensor_name": "a", "device_type": "radar", "param_type": "x"}})"},
      {"no param_type", R"({"i": {"sensor_name": "a", "target_sensor_name": "a", "device_type": "radar"}})"},
      {"numeric device_type",
       R"({"i": {"sensor_name": "a", "target_sensor_name": "a", "device_type": 1, "param_type": "x"}})"},
  };
  for (const auto& [label, text] : cases) {
    SensorInfo info;
    EXPECT_EQ(CerealMethod<SensorInfo>::LoadJSON(Write("f.json", text), &info), AD_STATUS_INVALID_ARGUMENTS) << label;
  }
}

// ---------------------------------------------------------------------------
// Calibration records

TEST_F(RecordsTest, CameraIntrinsicsAndCopySemantics) {
  // A complete camera intrinsic. The refusal loop at the end of the test copies this set, so it
  // must stay valid for those refusals to prove anything about the width.
  Members members{{"img_dist_w", "1920"},
                  {"img_dist_h", "1080"},
                  {"img_dist_type", Quote("pinhole")},
                  {"cam_K", Matrix(3, 3, "[[1000, 0, 960], [0, 1000, 540], [0, 0, 1]]")},
                  {"cam_dist", Matrix(1, 4, "[[0.1, -0.2, 0, 0]]")}};
  SensorInfo info;
  ASSERT_EQ(Load("camera", "intrinsic", Object(members), &info), AD_STATUS_SUCCESS);
  const auto* calib = AnyCast<StructCamInternalCalib>(info.param);
  ASSERT_NE(calib, nullptr);
  EXPECT_EQ(calib->img_dist_w, 1920u);
  EXPECT_EQ(calib->img_dist_type, "pinhole");
  // at(1, 2) is row 1, column 2 of cam_K, the 540 in [0, 1000, 540].
  EXPECT_EQ(calib->cam_K.at<float>(1, 2), 540.0f);
  EXPECT_EQ(calib->cam_dist.at<float>(0, 1), -0.2f);

  // Copy construction owns the matrices; assignment and the h-matrix copy share.
  StructCamInternalCalib copy(*calib);
  // Writing through the copy and then reading the source shows whether the pixels are shared. A
  // plain cv::Mat copy shares them, so the 1000 survives only because the copy constructor clones.
  copy.cam_K.at<float>(0, 0) = 1.0f;
  EXPECT_EQ(calib->cam_K.at<float>(0, 0), 1000.0f);
  StructHMatrix h{calib->cam_K};
  // Here sharing is the expected behaviour: a write through one StructHMatrix shows in the other.
  // Code that wants a matrix of its own has to clone it.
  StructHMatrix shared(h);
  shared.h_matrix.at<float>(0, 0) = 2.0f;
  EXPECT_EQ(h.h_matrix.at<float>(0, 0), 2.0f);
  StructExternalCalib extrinsic;
  extrinsic.sensor_calib = cv::Mat::eye(4, 4, CV_32FC1);
  StructExternalCalib extrinsic_copy(extrinsic);
  // The identity has 0 at row 0, column 3. It must still be 0 after the copy is set to 5, so
  // copying an extrinsic record clones its matrix as the camera record does.
  extrinsic_copy.sensor_calib.at<float>(0, 3) = 5.0f;
  EXPECT_EQ(extrinsic.sensor_calib.at<float>(0, 3), 0.0f);

  // The width must be written as an unsigned integer. A negative number, a number with a fraction
  // part (even .0) and a quoted number are each refused.
  for (const std::string width : {"-1", "1920.0", "\"1920\""}) {
    Members bad = members;
    bad["img_dist_w"] = width;
    SensorInfo refused;
    EXPECT_EQ(Load("camera", "intrinsic", Object(bad), &refused), AD_STATUS_INVALID_ARGUMENTS) << width;
  }
}

TEST_F(RecordsTest, FixedCalibrations) {
  // "accel_bias" has four elements where three are kept. The surplus one is passed over without an
  // error, and index 2 still reads 3.
  SensorInfo imu;
  ASSERT_EQ(Load("imu", "intrinsic",
                 R"({"accel_bias": [1, 2, 3, 4], "gyro_bias": [0.5, 0, 0], "accel_scale": [1, 1, 1],
                     "gyro_scale": [2, 2, 2.5]})",
                 &imu),
            AD_STATUS_SUCCESS);
  const auto* calib = AnyCast<StructIMUCalib>(imu.param);
  ASSERT_NE(calib, nullptr);
  EXPECT_EQ(calib->accel_bias[2], 3.0);
  EXPECT_EQ(calib->gyro_bias[0], 0.5);
  EXPECT_EQ(calib->gyro_scale[2], 2.5);

  SensorInfo short_imu;
  // Too few elements are refused, unlike too many, since the third value would otherwise be
  // undefined.
  EXPECT_EQ(Load("imu", "intrinsic",
                 R"({"accel_bias": [1, 2], "gyro_bias": [0, 0, 0], "accel_scale": [1, 1, 1], "gyro_scale": [1, 1, 1]})",
                 &short_imu),
            AD_STATUS_INVALID_ARGUMENTS);

  SensorInfo can;
  // Whole numbers such as -1 and 2 are taken for these floating-point members, so a file need not
  // write -1.0.
  ASSERT_EQ(Load("can", "intrinsic",
                 R"({"can_yaw_rate_scale": 1.5, "can_yaw_rate_offset": -1, "can_velocity_scale": 2,
                     "can_velocity_offset": 0})",
                 &can),
            AD_STATUS_SUCCESS);
  ASSERT_NE(AnyCast<StructCanCalib>(can.param), nullptr);
  EXPECT_EQ(AnyCast<StructCanCalib>(can.param)->can_yaw_rate_offset, -1.0);

  SensorInfo gnss, odometer, dual_ant;
  ASSERT_EQ(Load("gnss", "intrinsic", R"({"roll": 0.1, "pitch": 0.2, "yaw": 0.3, "heading": 0.4})", &gnss),
            AD_STATUS_SUCCESS);
  // The values are compared exactly. That holds because the literal in the test and the text in
  // the file round to the same double.
  EXPECT_EQ(AnyCast<StructGnssCalib>(gnss.param)->heading, 0.4);
  ASSERT_EQ(Load("odometer", "intrinsic", R"({"speed_scale": 1.01})", &odometer), AD_STATUS_SUCCESS);
  EXPECT_EQ(AnyCast<StructOdometerCalib>(odometer.param)->speed_scale, 1.01);
  ASSERT_EQ(Load("dual_ant", "intrinsic", R"({"heading_offset": -0.5})", &dual_ant), AD_STATUS_SUCCESS);
  EXPECT_EQ(AnyCast<StructDualantCalib>(dual_ant.param)->heading_offset, -0.5);
  SensorInfo bad_gnss;
  // A quoted number is not converted: "0.1" in quotes fails the file.
  EXPECT_EQ(Load("gnss", "intrinsic", R"({"roll": "0.1", "pitch": 0.2, "yaw": 0.3, "heading": 0.4})", &bad_gnss),
            AD_STATUS_INVALID_ARGUMENTS);
}

// ---------------------------------------------------------------------------
// Lidar calibration

Members LidarCalibMembers() {
  // A lidar intrinsic that loads as it stands. The model VLP16db needs no "additional_param", and
  // "receive_buffer_bytes" is left out on purpose because it is optional. The map is returned by
  // value, so each test changes its own copy.
  return {{"lidar_type", Quote("VLP16db")},
          {"is_open", "true"},
          {"lidar_ids", Quote("1")},
          {"is_fusion", "true"},
          {"use_undist", "false"},
          {"max_range_m", "120.5"},
          {"min_range_m", "0.5"},
          {"view_direction_rad", "0"},
          {"view_width_rad", "6.283185307179586"},
          {"target_frame", Quote("car_center")},
          {"ip_addr", Quote("127.0.0.1")},
          {"port", "2368"},
          {"buffer_size", "500"},
          {"max_output_count", "64"}};
}

// Adds the step from SensorInfo to StructLidarCalib, so that the tests below handle the
// calibration only.
class LidarCalibTest : public RecordsTest {
 protected:
  // Copies the record out because info, which owns it, ends with this call. On a refusal *calib
  // keeps whatever it held before, so a test that reuses one object must check the status before
  // it looks at the fields.
  int LoadCalib(const Members& members, StructLidarCalib* calib) {
    SensorInfo info;
    const int result = Load("lidar", "intrinsic", Object(members), &info);
    if (result == AD_STATUS_SUCCESS) {
      const auto* read = AnyCast<StructLidarCalib>(info.param);
      // EXPECT with a separate null test is used because the ASSERT macros return without a value
      // and do not compile in a function that returns int.
      EXPECT_NE(read, nullptr);
      if (read != nullptr) *calib = *read;
    }
    return result;
  }
};

TEST_F(LidarCalibTest, FieldsAsRead) {
  StructLidarCalib calib;
  ASSERT_EQ(LoadCalib(LidarCalibMembers(), &calib), AD_STATUS_SUCCESS);
  EXPECT_EQ(calib.lidar_type, "VLP16db");
  EXPECT_TRUE(calib.is_open);
  EXPECT_EQ(calib.lidar_ids, "1");
  EXPECT_TRUE(calib.is_fusion);
  EXPECT_FALSE(calib.use_undist);
  EXPECT_EQ(calib.max_range_m, 120.5);
  EXPECT_EQ(calib.min_range_m, 0.5);
  EXPECT_EQ(calib.target_frame, "car_center");
  EXPECT_EQ(calib.ip_addr, "127.0.0.1");
  EXPECT_EQ(calib.port, 2368);
  EXPECT_EQ(calib.buffer_size, 500);
  EXPECT_EQ(calib.max_output_count, 64);
  // running_id is not among the file's members, so it has to come out as its default 0.
  EXPECT_EQ(calib.running_id, 0);
  EXPECT_TRUE(calib.additional_param.empty());
}

// A view given as a direction and a width in radians becomes a start and an end in hundredths of a
// degree, with 36000 for a full turn. The azimuth runs against the direction: the centre is minus
// the direction, with half the width on either side. For direction pi/2 and width pi/2 the centre
// is 270 degrees, and the window goes from 22500 to 31500.
TEST_F(LidarCalibTest, AzimuthWindow) {
  const double pi = M_PI;
  struct Case {
    // The view as written in the file, in radians.
    double direction, width;
    // The window expected from it. A start greater than the end means that the window passes
    // through zero, as in 31500 to 4500 for a quarter turn around direction 0.
    int start, end;
    double stored_width;
  };
  // The edge rows: direction -pi/2 with width pi starts at zero degrees, which is stored as 36000.
  // A width of 0 means the whole turn, 0 to 36000, and is kept as 0. A width of 7 is more than 2 *
  // pi (about 6.283) and is cut down to it. For a whole turn the direction has no effect.
  const std::vector<Case> cases = {
      {0, pi / 2, 31500, 4500, pi / 2},
      {pi / 2, pi / 2, 22500, 31500, pi / 2},
      {pi, pi / 3, 15000, 21000, pi / 3},
      {-pi / 2, pi, 36000, 18000, pi},
      {0, 2 * pi, 0, 36000, 2 * pi},
      {1.0, 0, 0, 36000, 0},
      {0.3, 7, 0, 36000, 2 * pi},
  };
  for (const auto& c : cases) {
    Members members = LidarCalibMembers();
    char text[64];
    // 17 significant digits are enough to get the same double back from its text, and this is what
    // allows the stored width to be compared with == below.
    std::snprintf(text, sizeof(text), "%.17g", c.direction);
    members["view_direction_rad"] = text;
    std::snprintf(text, sizeof(text), "%.17g", c.width);
    members["view_width_rad"] = text;
    StructLidarCalib calib;
    ASSERT_EQ(LoadCalib(members, &calib), AD_STATUS_SUCCESS) << c.direction << " " << c.width;
    EXPECT_EQ(calib.azimuth_start, c.start) << c.direction << " " << c.width;
    EXPECT_EQ(calib.azimuth_end, c.end) << c.direction << " " << c.width;
    EXPECT_EQ(calib.view_width_rad, c.stored_width) << c.direction << " " << c.width;
  }
}

TEST_F(LidarCalibTest, ReceiveBufferBytesIsOptionalAndRefusesWhatIsNoByteCount) {
  StructLidarCalib calib;
  // 77 is a marker that no file here contains. Were the field not overwritten by the load, it
  // would show up in the next check.
  calib.receive_buffer_bytes = 77;
  ASSERT_EQ(LoadCalib(LidarCalibMembers(), &calib), AD_STATUS_SUCCESS);
  EXPECT_EQ(calib.receive_buffer_bytes, 0u) << "missing: the model's default";

  // The upper bound is inclusive: 1073741824 (2^30) equals kMaxReceiveBufferBytes and is taken. An
  // explicit 0 gives the same value as leaving the member out.
  const std::vector<std::pair<std::string, std::uint32_t>> taken = {
      {"0", 0u}, {"4194304", 4194304u}, {"1073741824", kMaxReceiveBufferBytes}};
  for (const auto& [value, expected] : taken) {
    Members members = LidarCalibMembers();
    members["receive_buffer_bytes"] = value;
    ASSERT_EQ(LoadCalib(members, &calib), AD_STATUS_SUCCESS) << value;
    EXPECT_EQ(calib.receive_buffer_bytes, expected) << value;
    EXPECT_EQ(calib.buffer_size, 500) << "the members after it are still read";
  }
  // Being optional covers absence only; a value that is present has to be a valid count. Refused
  // are a negative number, one byte over the bound, 2^64, which no 64-bit integer holds, a
  // fraction, the exponent form 4e6 although it is whole, and any string.
  for (const char* value : {"-1", "1073741825", "18446744073709551616", "1.5", "4e6", "\"4MB\"", "\"4194304\""}) {
    Members members = LidarCalibMembers();
    members["receive_buffer_bytes"] = value;
    EXPECT_EQ(LoadCalib(members, &calib), AD_STATUS_INVALID_ARGUMENTS) << value;
  }
}

TEST_F(LidarCalibTest, IntegersKeepTheirLowBitsAndRefuseWrongKinds) {
  Members members = LidarCalibMembers();
  // Both members are kept in 16 bits, and a larger integer loses its upper part without an error:
  // 70000 - 65536 = 4464.
  members["port"] = "70000";
  members["max_output_count"] = "70000";
  StructLidarCalib calib;
  ASSERT_EQ(LoadCalib(members, &calib), AD_STATUS_SUCCESS);
  EXPECT_EQ(calib.port, 4464);
  EXPECT_EQ(calib.max_output_count, 4464);

  // The limits of that leniency: a negative port, a port written as a real number and one of 2^32
  // or more are refused, not cut. A boolean written as 1, an address written as a number and a
  // range written as a string fail as well.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"port", "-1"},         {"port", "2368.0"},      {"port", "4294967296"}, {"buffer_size", "1.5"},
      {"is_open", "1"},       {"ip_addr", "2130706433"}, {"max_range_m", "\"120\""},
  };
  for (const auto& [member, value] : refused) {
    Members bad = LidarCalibMembers();
    bad[member] = value;
    EXPECT_EQ(LoadCalib(bad, &calib), AD_STATUS_INVALID_ARGUMENTS) << member << " " << value;
  }
  // These members are required, and leaving one out is an error rather than a default.
  for (const char* member : {"lidar_ids", "target_frame", "max_output_count"}) {
    Members bad = LidarCalibMembers();
    bad.erase(member);
    EXPECT_EQ(LoadCalib(bad, &calib), AD_STATUS_INVALID_ARGUMENTS) << member;
  }
}

TEST_F(LidarCalibTest, ARangeWindowThatKeepsNoPointFailsTheFile) {
  // Every decoded distance is 0 or more: these windows kept no point, and
  // the lidar published nothing while the node said nothing.
  const std::pair<const char*, const char*> refused[] = {
      {"-5000", "\"max_range_m\" is -5000; it must be above 0 and above \"min_range_m\" (0.5)"},
      {"0", "\"max_range_m\" is 0; it must be above 0"},
      {"0.5", "\"max_range_m\" is 0.5; it must be above 0 and above \"min_range_m\" (0.5)"},
      {"0.25", "\"max_range_m\" is 0.25"},
  };
  for (const auto& [max_range, refusal] : refused) {
    // The capture is made anew in each round so that a message from an earlier value cannot
    // satisfy the check for this one.
    testing::LogCapture capture;
    Members bad = LidarCalibMembers();
    bad["max_range_m"] = max_range;
    StructLidarCalib calib;
    EXPECT_EQ(LoadCalib(bad, &calib), AD_STATUS_INVALID_ARGUMENTS) << max_range;
    EXPECT_TRUE(capture.Contains(refusal)) << ::testing::PrintToString(capture.Texts());
  }
  Members tight = LidarCalibMembers();
  // Just above the minimum of 0.5 is enough: the rule is a strict "greater than" and asks for no
  // least width.
  tight["max_range_m"] = "0.50001";
  StructLidarCalib calib;
  EXPECT_EQ(LoadCalib(tight, &calib), AD_STATUS_SUCCESS);
}

// Each of the four floating-point members is tried with each non-finite value. The log has to name
// the member, so a general failure to read the file does not pass.
TEST_F(LidarCalibTest, NonFiniteNumbersFailTheFile) {
  for (const char* member : {"view_direction_rad", "view_width_rad", "max_range_m", "min_range_m"}) {
    for (const char* value : {"NaN", "Infinity", "-Infinity"}) {
      testing::LogCapture capture;
      Members bad = LidarCalibMembers();
      bad[member] = value;
      StructLidarCalib calib;
      EXPECT_EQ(LoadCalib(bad, &calib), AD_STATUS_INVALID_ARGUMENTS) << member << " " << value;
      EXPECT_TRUE(capture.Contains(member)) << member << " " << value;
    }
  }
}

TEST_F(LidarCalibTest, AdditionalParametersByModel) {
  StructLidarCalib calib;
  // Other models do not look at the member.
  Members vlp = LidarCalibMembers();
  // The value is a bare 5, which no additional record could be read from. That it loads shows the
  // member is skipped for this model, not merely tolerated.
  vlp["additional_param"] = "5";
  ASSERT_EQ(LoadCalib(vlp, &calib), AD_STATUS_SUCCESS);
  EXPECT_TRUE(calib.additional_param.empty());

  // These four models require "additional_param", so changing nothing but the model name makes the
  // otherwise valid set fail.
  for (const std::string model : {"Pandar40", "Pandar64", "PandarQT", "RS32"}) {
    Members bare = LidarCalibMembers();
    bare["lidar_type"] = Quote(model);
    EXPECT_EQ(LoadCalib(bare, &calib), AD_STATUS_INVALID_ARGUMENTS) << model;
  }

  // The offset is the zone in hours times 3600 * 10^9 nanoseconds: 8 * 3600 * 10^9 =
  // 28800000000000. It is stored unsigned, so a zone west of zero is held as the wrapped value
  // 2^64 - 28800000000000, and adding it modulo 2^64 subtracts the eight hours.
  const std::vector<std::pair<std::int32_t, std::uint64_t>> zones = {
      {8, 28800000000000ull}, {-8, 0ull - 28800000000000ull}, {0, 0ull}, {14, 50400000000000ull}};
  for (const auto& [zone, offset] : zones) {
    Members hesai = LidarCalibMembers();
    hesai["lidar_type"] = Quote("Pandar40");
    hesai["additional_param"] = Object({{"is_gps_time", "true"}, {"time_zone", std::to_string(zone)}});
    ASSERT_EQ(LoadCalib(hesai, &calib), AD_STATUS_SUCCESS) << zone;
    const auto* extra = AnyCast<StructHesaiLidarAdditionalCalib>(calib.additional_param);
    ASSERT_NE(extra, nullptr);
    EXPECT_EQ(extra->time_zone, zone);
    EXPECT_EQ(extra->time_offset_ns, offset) << zone;
    EXPECT_TRUE(extra->is_gps_time);
  }
  // Zones whose offset does not fit 64 bits fail instead of overflowing;
  // 2562047 hours is the largest that fits.
  for (const std::string zone : {"2147483647", "-2147483648", "2562048", "NaN", "8.0"}) {
    Members hesai = LidarCalibMembers();
    hesai["lidar_type"] = Quote("PandarQT");
    hesai["additional_param"] = Object({{"is_gps_time", "false"}, {"time_zone", zone}});
    EXPECT_EQ(LoadCalib(hesai, &calib), AD_STATUS_INVALID_ARGUMENTS) << zone;
  }
  Members largest = LidarCalibMembers();
  largest["lidar_type"] = Quote("Pandar64");
  largest["additional_param"] = Object({{"is_gps_time", "false"}, {"time_zone", "2562047"}});
  ASSERT_EQ(LoadCalib(largest, &calib), AD_STATUS_SUCCESS);
  // 2562047 hours come to 9223369200000000000 nanoseconds, which still fits. The ll suffixes keep
  // the product in 64 bits; in plain int it would overflow.
  EXPECT_EQ(AnyCast<StructHesaiLidarAdditionalCalib>(calib.additional_param)->time_offset_ns,
            static_cast<std::uint64_t>(2562047ll * 3600 * 1000000000ll));

  Members rs = LidarCalibMembers();
  rs["lidar_type"] = Quote("RS32");
  // status_port keeps its low 16 bits like the main port, so 65537 becomes 1. status_buffer_size
  // is signed, and -3 is taken as written.
  rs["additional_param"] = Object({{"status_port", "65537"}, {"is_open", "true"}, {"status_buffer_size", "-3"}});
  ASSERT_EQ(LoadCalib(rs, &calib), AD_STATUS_SUCCESS);
  const auto* rs_extra = AnyCast<StructRsLidarAdditionalCalib>(calib.additional_param);
  ASSERT_NE(rs_extra, nullptr);
  EXPECT_EQ(rs_extra->status_port, 1);
  EXPECT_TRUE(rs_extra->is_open);
  EXPECT_EQ(rs_extra->status_buffer_size, -3);
}

// ---------------------------------------------------------------------------
// Lidar hardware

std::string Correction(const Members& extra = {}) {
  // The three members that a correction must have. An entry in extra replaces one of them or adds
  // an optional one, so a test can spoil a required value through the same call.
  Members members{{"rot_correction", "0.5"}, {"vert_correction", "-0.25"}, {"laser_ring", "3"}};
  for (const auto& [name, value] : extra) members[name] = value;
  return Object(members);
}

// Puts a hardware file together as text. The argument extra goes in as it is, right before the
// closing brace, so it must begin with a comma. The fixed 32 lasers and 0.002 resolution suit a
// model without a decoder, such as "VLP16", where a partial list of corrections is accepted.
std::string LidarHardware(const std::string& type, const std::string& corrections, const std::string& extra = "") {
  std::string property = R"({"lidar_type": ")" + type +
                         R"(", "distance_resolution_m": 0.002, "num_lasers": 32, "laser_corrections": )" +
                         corrections + extra + "}";
  return Object({{"type", Quote("Lidar")}, {"property", property}});
}

TEST_F(RecordsTest, LidarHardwareCorrections) {
  // Three entries for two lasers: key 3 comes twice with different maxima, to show which one is
  // kept. The first has a string for the optional "dist_correction", and the entry for key 0 has a
  // 1 where a boolean belongs.
  const std::string corrections =
      "[{\"key\": 3, \"value\": " +
      Correction({{"max_intensity", "200"},
                  {"min_intensity", "7"},
                  {"dist_correction", "\"1\""},
                  {"two_pt_correction_available", "true"},
                  {"focal_slope", "1.25"}}) +
      "}, {\"key\": 3, \"value\": " + Correction({{"max_intensity", "100"}}) +
      "}, {\"key\": 0, \"value\": " + Correction({{"max_intensity", "100"}, {"two_pt_correction_available", "1"}}) +
      "}]";
  SensorInfo info;
  ASSERT_EQ(Load("lidar", "hardware", LidarHardware("VLP16", corrections), &info), AD_STATUS_SUCCESS);
  const auto* hardware = AnyCast<StructHardwareInfo>(info.param);
  ASSERT_NE(hardware, nullptr);
  EXPECT_EQ(hardware->type, "Lidar");
  const auto* config = AnyCast<LidarHardwareConfig>(hardware->property);
  ASSERT_NE(config, nullptr);
  EXPECT_EQ(config->lidar_type, "VLP16");
  EXPECT_EQ(config->distance_resolution_m, 0.002f);
  EXPECT_EQ(config->num_lasers, 32);
  // The repeated key adds no entry, so two remain.
  ASSERT_EQ(config->laser_corrections.size(), 2u);
  // The first entry for key 3 wins: its maximum is 200, where the later duplicate had 100.
  const LaserCorrection& first = config->laser_corrections.at(3);
  EXPECT_EQ(first.max_intensity, 200);  // (a fraction is refused: LidarHardwareValueTest)
  EXPECT_EQ(first.min_intensity, 7);
  EXPECT_EQ(first.dist_correction, 0.0f);  // a string is not a number
  EXPECT_TRUE(first.two_pt_correction_available);
  EXPECT_EQ(first.focal_slope, 1.25f);
  EXPECT_EQ(first.laser_ring, 3);
  // The sines and cosines are not in the file. The reader works them out from the angles, 0.5 and
  // -0.25 radians here. The comparison is exact, so the test must use the float overloads as well;
  // a double result would differ in the last digits.
  EXPECT_EQ(first.cos_rot_correction, std::cos(0.5f));
  EXPECT_EQ(first.sin_vert_correction, std::sin(-0.25f));
  const LaserCorrection& second = config->laser_corrections.at(0);
  EXPECT_EQ(second.max_intensity, 100);
  // An optional boolean given as 1 leaves the default false and does not fail the file.
  EXPECT_FALSE(second.two_pt_correction_available);
  EXPECT_TRUE(config->additional_config.empty());

  SensorInfo no_ring;
  // "laser_ring" is required, in contrast to the optional members above: a correction with only
  // its two angles fails the file.
  EXPECT_EQ(
      Load("lidar", "hardware",
           LidarHardware("VLP16", R"([{"key": 1, "value": {"rot_correction": 0, "vert_correction": 0}}])"), &no_ring),
      AD_STATUS_INVALID_ARGUMENTS);
}

/// One hardware file: the model, num_lasers, one correction's members and,
/// when given, the distance resolution as written.
struct HardwareCase {
  // Becomes the name of the generated test, so it must be unique in its table and hold only
  // letters, digits and underscores.
  const char* label;
  const char* type;
  // Kept as text because it goes into the file unchanged and is later compared with the loaded
  // count turned back into text. It must be in plain decimal form.
  const char* num_lasers;
  // Goes to laser 3 only, so refusals about a correction are expected to begin with "laser 3:".
  Members correction;
  // Raw JSON, which allows values such as NaN or 1e-50 that a float field could not pass on
  // unchanged.
  const char* resolution;
  bool loads;
  const char* named;  ///< what the refusal names besides the file ("" when it loads)
};

// RecordsTest already brings the gtest base class, so the parameter is mixed in through
// WithParamInterface. TestWithParam would bring that base in a second time.
class LidarHardwareValueTest : public RecordsTest, public ::testing::WithParamInterface<HardwareCase> {};

/// "laser_corrections" describing the lasers `keys`, in that order; laser
/// 3, when among them, with the members `three`.
std::string LaserCorrections(const std::vector<int>& keys, const Members& three = {}) {
  std::string corrections;
  for (const int key : keys) {
    if (!corrections.empty()) corrections += ", ";
    corrections += "{\"key\": " + std::to_string(key) + ", \"value\": " + Correction(key == 3 ? three : Members{}) + "}";
  }
  return "[" + corrections + "]";
}

// The keys run from 0 to count - 1; a count of zero or less gives an empty list.
std::vector<int> LasersUpTo(int count) {
  std::vector<int> keys;
  for (int key = 0; key < count; ++key) keys.push_back(key);
  return keys;
}

/// Every laser that packets of the model `type` carry, as the reader demands
/// of a model with a decoder (the VeloView ones as many as `num_lasers`
/// declares, at most their 64); for a model without one, lasers 0 to 3.
std::vector<int> EveryLaserOf(const std::string& type, const std::string& num_lasers) {
  // These models have a fixed number of lasers, whatever "num_lasers" declares. That is why a file
  // declaring one laser for VLP16db still has to describe 16.
  const std::map<std::string, int> fixed = {{"VLP16db", 16}, {"Pandar40", 40}, {"Pandar64", 64}, {"PandarQT", 64}};
  if (fixed.count(type) != 0) return LasersUpTo(fixed.at(type));
  // rfind with position 0 tests for the prefix. The clamp keeps at least lasers 0 to 3, so laser 3
  // exists to carry the case's members, and at most 64, so a declared 2000000000 does not build
  // two billion entries.
  if (type.rfind("VeloView", 0) == 0) return LasersUpTo(std::clamp(std::atoi(num_lasers.c_str()), 4, 64));
  return LasersUpTo(4);
}

// Each row goes into an otherwise complete file with every laser described, so the outcome depends
// on the count, the resolution or laser 3's members and not on a missing key.
TEST_P(LidarHardwareValueTest, CountWithinTheModelAndFiniteCorrectionsOrTheFileIsRefused) {
  const HardwareCase& c = GetParam();
  const std::string property =
      Object({{"lidar_type", Quote(c.type)},
              {"distance_resolution_m", c.resolution},
              {"num_lasers", c.num_lasers},
              {"laser_corrections", LaserCorrections(EveryLaserOf(c.type, c.num_lasers), c.correction)}});
  testing::LogCapture capture;
  SensorInfo info;
  const int result = Load("lidar", "hardware", Object({{"type", Quote("Lidar")}, {"property", property}}), &info);
  if (c.loads) {
    ASSERT_EQ(result, AD_STATUS_SUCCESS);
    // Two casts, because the lidar configuration is the property inside the hardware record, which
    // is itself the param of the sensor.
    const auto* config = AnyCast<LidarHardwareConfig>(AnyCast<StructHardwareInfo>(info.param)->property);
    ASSERT_NE(config, nullptr);
    EXPECT_EQ(std::to_string(config->num_lasers), c.num_lasers);
    return;
  }
  EXPECT_EQ(result, AD_STATUS_INVALID_ARGUMENTS);
  // A refusal has to name the file as well as the fault, so that whoever reads the log can find
  // what to correct.
  EXPECT_TRUE(capture.Contains("failed to read " + root_ + "/dev/file.json, "))
      << ::testing::PrintToString(capture.Texts());
  EXPECT_TRUE(capture.Contains(c.named)) << ::testing::PrintToString(capture.Texts());
}

// Rows with a bound come in pairs, at it and past it: 256 lasers load for the undecoded VLP16 and
// 300 do not. Numbers in the expected texts are those of the float read: 0.002 negated prints as
// -0.00200000009, and 1e-50 becomes 0, while 1e-45 rounds to the smallest positive float and
// loads. A minimum intensity of 256 alone fails because the default maximum is 255. Limits on
// distances and resolution hold only for models whose decoder uses them, so Pandar40 takes 0.2.
INSTANTIATE_TEST_SUITE_P(
    Table, LidarHardwareValueTest,
    ::testing::Values(
        HardwareCase{"zero_lasers", "Pandar40", "0", {}, "0.004", false, "\"num_lasers\" 0 is outside 1..40"},
        HardwareCase{"negative_lasers", "VLP16db", "-1", {}, "0.002", false, "\"num_lasers\" -1 is outside 1..16"},
        HardwareCase{"one_past_the_model", "Pandar40", "41", {}, "0.004", false, "\"num_lasers\" 41 is outside 1..40"},
        HardwareCase{"ring_byte_overflow", "VLP16", "300", {}, "0.002", false, "\"num_lasers\" 300 is outside 1..256"},
        HardwareCase{"ten_million", "Pandar64", "10000000", {}, "0.004", false, "10000000 is outside 1..64"},
        HardwareCase{
            "two_billion", "VeloView-VLP-32C", "2000000000", {}, "0.002", false, "2000000000 is outside 1..64"},
        HardwareCase{"whole_model", "Pandar40", "40", {}, "0.004", true, ""},
        HardwareCase{"one_laser", "VLP16db", "1", {}, "0.002", true, ""},
        HardwareCase{"unknown_model_ring_byte", "VLP16", "256", {}, "0.002", true, ""},
        HardwareCase{"vert_nan",
                     "VLP16db",
                     "16",
                     {{"vert_correction", "NaN"}},
                     "0.002",
                     false,
                     "laser 3: \"vert_correction\" is nan"},
        HardwareCase{"rot_above_float",
                     "VLP16db",
                     "16",
                     {{"rot_correction", "1e39"}},
                     "0.002",
                     false,
                     "laser 3: \"rot_correction\" is 1e+39"},
        HardwareCase{"rot_minus_infinity",
                     "VLP16db",
                     "16",
                     {{"rot_correction", "-Infinity"}},
                     "0.002",
                     false,
                     "\"rot_correction\" is -inf"},
        HardwareCase{"optional_infinite",
                     "VLP16db",
                     "16",
                     {{"dist_correction", "Infinity"}},
                     "0.002",
                     false,
                     "\"dist_correction\" is inf"},
        HardwareCase{"optional_above_float",
                     "VLP16db",
                     "16",
                     {{"focal_slope", "-1e39"}},
                     "0.002",
                     false,
                     "\"focal_slope\" is -1e+39"},
        HardwareCase{"resolution_nan", "VLP16db", "16", {}, "NaN", false, "\"distance_resolution_m\" is nan"},
        HardwareCase{"largest_float", "VLP16", "16", {{"focal_slope", "3.4028234e38"}}, "0.002", true, ""},
        // A resolution at which every point would be dropped.
        HardwareCase{"resolution_zero",
                     "VLP16db",
                     "16",
                     {},
                     "0",
                     false,
                     "\"distance_resolution_m\" is 0; it must be a positive number"},
        HardwareCase{"resolution_negative",
                     "VLP16db",
                     "16",
                     {},
                     "-0.002",
                     false,
                     "\"distance_resolution_m\" is -0.00200000009; it must be a positive number"},
        HardwareCase{"resolution_zero_as_a_float",
                     "VLP16db",
                     "16",
                     {},
                     "1e-50",
                     false,
                     "\"distance_resolution_m\" is 0; it must be a positive number"},
        HardwareCase{"resolution_smallest_float", "VLP16", "16", {}, "1e-45", true, ""},
        // Values the model's decoder turns into no point within range (every
        // distance scaled out of it, or moved by a correction beyond the
        // model's range), into points at an infinity, or into intensities
        // all clamped to one end: refused naming the bounds.
        HardwareCase{"resolution_hundred_times",
                     "VLP16db",
                     "16",
                     {},
                     "0.2",
                     false,
                     "\"distance_resolution_m\" is 0.2; it must be 0.001 to 0.002 metres per count for VLP16db"},
        HardwareCase{"resolution_two", "VLP16db", "16", {}, "2", false, "\"distance_resolution_m\" is 2; it must be"},
        HardwareCase{"resolution_hundredth",
                     "VeloView-VLP-32C",
                     "32",
                     {},
                     "2e-5",
                     false,
                     "\"distance_resolution_m\" is 2e-05; it must be 0.002 to 0.004 metres per count for "
                     "VeloView-VLP-32C"},
        HardwareCase{"resolution_huge", "VeloView-VLP-64C", "64", {}, "1e30", false,
                     "\"distance_resolution_m\" is 1e+30; it must be 0.002 to 0.004"},
        HardwareCase{"resolution_lowest", "VLP16db", "16", {}, "0.001", true, ""},
        HardwareCase{"resolution_highest", "VeloView-VLP-32C", "32", {}, "0.004", true, ""},
        // A decoder that does not read the resolution does not hold it to one.
        HardwareCase{"resolution_unread", "Pandar40", "40", {}, "0.2", true, ""},
        HardwareCase{"dist_correction_beyond_range",
                     "VLP16db",
                     "16",
                     {{"dist_correction", "300.5"}},
                     "0.002",
                     false,
                     "laser 3: \"dist_correction\" is 300.5; it must be -50 to 50 metres for VLP16db"},
        HardwareCase{"dist_correction_x_near_float_max",
                     "VeloView-VLP-32C",
                     "32",
                     {{"dist_correction_x", "3.4e38"}, {"two_pt_correction_available", "true"}},
                     "0.004",
                     false,
                     "laser 3: \"dist_correction_x\" is 3.4e+38; it must be -100 to 100 metres"},
        HardwareCase{"dist_correction_y_below", "VLP16db", "16", {{"dist_correction_y", "-50.5"}}, "0.002", false,
                     "\"dist_correction_y\" is -50.5; it must be -50 to 50"},
        HardwareCase{"vert_offset_huge", "VLP16db", "16", {{"vert_offset_correction", "1e30"}}, "0.002", false,
                     "\"vert_offset_correction\" is 1e+30; it must be -50 to 50"},
        HardwareCase{"horiz_offset_huge", "VLP16db", "16", {{"horiz_offset_correction", "-1e30"}}, "0.002", false,
                     "\"horiz_offset_correction\" is -1e+30; it must be -50 to 50"},
        HardwareCase{"focal_distance_huge", "VLP16db", "16", {{"focal_distance", "1e30"}}, "0.002", false,
                     "\"focal_distance\" is 1e+30; it must be -50 to 50"},
        // The focal slope only scales a term of the intensity, which the
        // decoder clamps to the laser's span: slopes that calibrations carry,
        // and any other finite one, are taken.
        HardwareCase{"focal_slope_one_at_focal_distance_zero", "VLP16db", "16",
                     {{"focal_slope", "1.0"}, {"focal_distance", "0"}}, "0.002", true, ""},
        HardwareCase{"focal_slope_steep_at_13_m", "VLP16db", "16",
                     {{"focal_slope", "1.2"}, {"focal_distance", "13"}}, "0.002", true, ""},
        HardwareCase{"focal_slope_steep_at_15_m", "VeloView-VLP-32C", "32",
                     {{"focal_slope", "1.2"}, {"focal_distance", "15"}}, "0.004", true, ""},
        HardwareCase{"focal_slope_steep_at_8_m", "VeloView-VLP-64C", "64",
                     {{"focal_slope", "1.4"}, {"focal_distance", "8"}}, "0.004", true, ""},
        HardwareCase{"focal_slope_one_and_a_half", "VLP16db", "16", {{"focal_slope", "1.5"}}, "0.002", true, ""},
        HardwareCase{"focal_slope_minus_one", "VLP16db", "16", {{"focal_slope", "-1.0"}}, "0.002", true, ""},
        HardwareCase{"focal_slope_narrow_span", "VLP16db", "16",
                     {{"focal_slope", "0.5"}, {"min_intensity", "100"}, {"max_intensity", "200"}}, "0.002", true, ""},
        HardwareCase{"focal_slope_largest_float", "VLP16db", "16", {{"focal_slope", "3.4028234e38"}}, "0.002", true,
                     ""},
        // With the minimum above the maximum every point would get one
        // intensity; one intensity span of a single value is what it says.
        HardwareCase{"intensities_inverted", "VLP16db", "16", {{"min_intensity", "200"}, {"max_intensity", "100"}},
                     "0.002", false, "laser 3: \"min_intensity\" 200 is above \"max_intensity\" 100"},
        HardwareCase{"intensities_inverted_by_default_max", "Pandar40", "40", {{"min_intensity", "256"}}, "0.004",
                     false, "laser 3: \"min_intensity\" 256 is above \"max_intensity\" 255"},
        HardwareCase{"intensities_inverted_unknown_model", "VLP16", "16", {{"max_intensity", "-1"}}, "0.002", false,
                     "laser 3: \"min_intensity\" 0 is above \"max_intensity\" -1"},
        HardwareCase{"intensities_one_value", "VLP16db", "16", {{"min_intensity", "90"}, {"max_intensity", "90"}},
                     "0.002", true, ""},
        HardwareCase{"corrections_at_their_bounds",
                     "VLP16db",
                     "16",
                     {{"dist_correction", "50"},
                      {"dist_correction_x", "-50"},
                      {"dist_correction_y", "50"},
                      {"vert_offset_correction", "-50"},
                      {"horiz_offset_correction", "50"},
                      {"focal_distance", "-50"},
                      {"focal_slope", "-0.99609375"},
                      {"two_pt_correction_available", "true"}},
                     "0.002",
                     true,
                     ""},
        HardwareCase{"corrections_unread", "Pandar64", "64", {{"dist_correction", "300.5"}, {"focal_slope", "100"}},
                     "0.004", true, ""},
        // An optional integer present as anything but one is refused, as a
        // required one is, instead of standing for its default.
        HardwareCase{"max_intensity_fraction",
                     "VLP16db",
                     "16",
                     {{"max_intensity", "300.5"}},
                     "0.002",
                     false,
                     "laser 3: \"max_intensity\" must be a whole number"},
        HardwareCase{"max_intensity_exponent",
                     "VLP16db",
                     "16",
                     {{"max_intensity", "1e2"}},
                     "0.002",
                     false,
                     "laser 3: \"max_intensity\" must be a whole number"},
        HardwareCase{"max_intensity_beyond_32_bits",
                     "VLP16db",
                     "16",
                     {{"max_intensity", "3000000000"}},
                     "0.002",
                     false,
                     "laser 3: \"max_intensity\" is 3000000000; it must be -2147483648 to 2147483647"},
        HardwareCase{"max_intensity_nan", "VLP16db", "16", {{"max_intensity", "NaN"}}, "0.002", false,
                     "laser 3: \"max_intensity\" must be a whole number"},
        HardwareCase{"max_intensity_true", "VLP16db", "16", {{"max_intensity", "true"}}, "0.002", false,
                     "laser 3: \"max_intensity\" must be a whole number"},
        HardwareCase{"max_intensity_false", "VLP16db", "16", {{"max_intensity", "false"}}, "0.002", false,
                     "laser 3: \"max_intensity\" must be a whole number"},
        HardwareCase{"max_intensity_null", "VLP16db", "16", {{"max_intensity", "null"}}, "0.002", false,
                     "laser 3: \"max_intensity\" must be a whole number"},
        HardwareCase{"max_intensity_array", "VLP16db", "16", {{"max_intensity", "[300]"}}, "0.002", false,
                     "laser 3: \"max_intensity\" must be a whole number"},
        HardwareCase{"min_intensity_object", "VLP16db", "16", {{"min_intensity", "{}"}}, "0.002", false,
                     "laser 3: \"min_intensity\" must be a whole number"},
        HardwareCase{"min_intensity_lowest_64_bits", "VLP16db", "16", {{"min_intensity", "-9223372036854775808"}},
                     "0.002", false,
                     "laser 3: \"min_intensity\" is -9223372036854775808; it must be -2147483648 to 2147483647"},
        HardwareCase{"max_intensity_beyond_64_bits", "VLP16db", "16", {{"max_intensity", "18446744073709551615"}},
                     "0.002", false,
                     "laser 3: \"max_intensity\" is 18446744073709551615; it must be -2147483648 to 2147483647"},
        // A value of another kind names the member and what it must hold.
        HardwareCase{"rot_correction_text", "VLP16db", "16", {{"rot_correction", "\"0.5\""}}, "0.002", false,
                     "laser 3: \"rot_correction\" must be a number"},
        HardwareCase{"laser_ring_bool", "VLP16db", "16", {{"laser_ring", "true"}}, "0.002", false,
                     "laser 3: \"laser_ring\" must be a whole number from -2147483648 to 2147483647"},
        HardwareCase{"min_intensity_text",
                     "VLP16db",
                     "16",
                     {{"min_intensity", "\"0\""}},
                     "0.002",
                     false,
                     "laser 3: \"min_intensity\" must be a whole number"},
        HardwareCase{"intensities_whole",
                     "VLP16db",
                     "16",
                     {{"min_intensity", "-5"}, {"max_intensity", "200"}},
                     "0.002",
                     true,
                     ""}),
    [](const ::testing::TestParamInfo<HardwareCase>& info) { return std::string(info.param.label); });

/// A hardware file of the model `type` with `num_lasers` and corrections
/// under `keys`.
struct LaserKeysCase {
  // Names the generated test, with the same demands on uniqueness and characters as in the table
  // above.
  const char* label;
  const char* type;
  const char* num_lasers;
  // The keys in file order. They should be distinct, because a loaded row expects exactly as many
  // corrections as there are keys, and a repeated key yields only one.
  std::vector<int> keys;
  const char* named;  ///< what the refusal names; "" when the file loads
};

// A separate suite from the value test, because here the set of lasers itself varies while every
// correction stays valid.
class LidarHardwareKeysTest : public RecordsTest, public ::testing::WithParamInterface<LaserKeysCase> {};

TEST_P(LidarHardwareKeysTest, EveryLaserOfTheModelIsDescribedOrTheFileIsRefused) {
  const LaserKeysCase& c = GetParam();
  // Either value lies within what the model's decoder accepts (0.002 to 0.004 for the VeloView
  // ones, 0.001 to 0.002 for VLP16db), so the resolution never decides the result.
  const std::string resolution = std::string(c.type).rfind("VeloView", 0) == 0 ? "0.004" : "0.002";
  const std::string property = Object({{"lidar_type", Quote(c.type)},
                                       {"distance_resolution_m", resolution},
                                       {"num_lasers", c.num_lasers},
                                       {"laser_corrections", LaserCorrections(c.keys)}});
  testing::LogCapture capture;
  SensorInfo info;
  const int result = Load("lidar", "hardware", Object({{"type", Quote("Lidar")}, {"property", property}}), &info);
  // An empty text marks a row that must load; there is no separate flag as in HardwareCase.
  if (*c.named == '\0') {
    ASSERT_EQ(result, AD_STATUS_SUCCESS) << ::testing::PrintToString(capture.Texts());
    const auto* config = AnyCast<LidarHardwareConfig>(AnyCast<StructHardwareInfo>(info.param)->property);
    ASSERT_NE(config, nullptr);
    EXPECT_EQ(config->laser_corrections.size(), c.keys.size());
    return;
  }
  EXPECT_EQ(result, AD_STATUS_INVALID_ARGUMENTS);
  EXPECT_TRUE(capture.Contains(c.named)) << ::testing::PrintToString(capture.Texts());
}

// Takes its list by value and appends to that copy, so a row can be written in place:
// With(LasersUpTo(15), {99}) gives 0 to 14 and then 99.
std::vector<int> With(std::vector<int> keys, std::initializer_list<int> more) {
  keys.insert(keys.end(), more);
  return keys;
}

// The keys are judged one by one, not by their number. In vlp16_key_typed_99 there are 16 entries,
// as many as the model has lasers, yet laser 15 is missing and 99 belongs to none, and both are
// reported. For VLP16db the set is always 0 to 15, even with 8 declared; for the VeloView models
// it follows "num_lasers", so key 32 is one too many when 32 are declared.
INSTANTIATE_TEST_SUITE_P(
    Table, LidarHardwareKeysTest,
    ::testing::Values(
        LaserKeysCase{"vlp16_whole", "VLP16db", "16", LasersUpTo(16), ""},
        LaserKeysCase{"pandar40_whole", "Pandar40", "40", LasersUpTo(40), ""},
        LaserKeysCase{"pandar64_whole", "Pandar64", "64", LasersUpTo(64), ""},
        LaserKeysCase{"pandarqt_whole", "PandarQT", "64", LasersUpTo(64), ""},
        LaserKeysCase{"vlp32c_whole", "VeloView-VLP-32C", "32", LasersUpTo(32), ""},
        LaserKeysCase{"vlp64c_whole", "VeloView-VLP-64C", "64", LasersUpTo(64), ""},
        // A model this system has no decoder for is not held to a count.
        LaserKeysCase{"unknown_model_part", "VLP16", "32", {0, 3}, ""},
        LaserKeysCase{"vlp16_none", "VLP16db", "16", {},
                      "\"laser_corrections\" does not describe laser 0 of VLP16db (lasers 0 to 15)"},
        LaserKeysCase{"pandar40_none", "Pandar40", "40", {},
                      "\"laser_corrections\" does not describe laser 0 of Pandar40 (lasers 0 to 39)"},
        LaserKeysCase{"vlp16_key_typed_99", "VLP16db", "16", With(LasersUpTo(15), {99}),
                      "\"laser_corrections\" does not describe laser 15 and holds key 99, which is no laser of "
                      "VLP16db (lasers 0 to 15)"},
        LaserKeysCase{"vlp16_key_minus_one", "VLP16db", "16", With(LasersUpTo(16), {-1}),
                      "\"laser_corrections\" holds key -1, which is no laser of VLP16db (lasers 0 to 15)"},
        // Its packets carry 16 lasers, whatever num_lasers says.
        LaserKeysCase{"vlp16_half_declared", "VLP16db", "8", LasersUpTo(8),
                      "does not describe laser 8 of VLP16db (lasers 0 to 15)"},
        LaserKeysCase{"pandar64_one_short", "Pandar64", "64", LasersUpTo(63),
                      "does not describe laser 63 of Pandar64 (lasers 0 to 63)"},
        LaserKeysCase{"vlp32c_one_short", "VeloView-VLP-32C", "32", LasersUpTo(31),
                      "does not describe laser 31 of VeloView-VLP-32C (lasers 0 to 31)"},
        LaserKeysCase{"vlp32c_one_beyond", "VeloView-VLP-32C", "32", LasersUpTo(33),
                      "holds key 32, which is no laser of VeloView-VLP-32C (lasers 0 to 31)"}),
    [](const ::testing::TestParamInfo<LaserKeysCase>& info) { return std::string(info.param.label); });

// RS32 is the model whose reader asks for "additional_config". The corrections alone, enough for
// "VLP16", are refused for it.
TEST_F(RecordsTest, Rs32HardwareNeedsItsAdditionalTables) {
  const std::string corrections = "[{\"key\": 1, \"value\": " + Correction() + "}]";
  SensorInfo bare;
  EXPECT_EQ(Load("lidar", "hardware", LidarHardware("RS32", corrections), &bare), AD_STATUS_INVALID_ARGUMENTS);

  // Begins with a comma because LidarHardware appends it after the corrections. Empty inner and
  // outer arrays are included on purpose: a table may have rows of different lengths, or none.
  const std::string tables =
      R"(, "additional_config": {"intensity_cal": [[1.5, 2], []], "channel_num": [[1, 2, 3]],
          "curves_rate": [0.5], "vert_angle": [-15, 15], "hori_angle": []})";
  SensorInfo info;
  ASSERT_EQ(Load("lidar", "hardware", LidarHardware("RS32", corrections, tables), &info), AD_STATUS_SUCCESS);
  const auto* config = AnyCast<LidarHardwareConfig>(AnyCast<StructHardwareInfo>(info.param)->property);
  ASSERT_NE(config, nullptr);
  const auto* rs = AnyCast<RsLidarAdditionalConfig>(config->additional_config);
  ASSERT_NE(rs, nullptr);
  EXPECT_EQ(rs->intensity_cal, (std::vector<std::vector<float>>{{1.5f, 2.0f}, {}}));
  // channel_num and the two angle lists hold whole numbers, while intensity_cal holds floats and
  // takes the integer 2 among them.
  EXPECT_EQ(rs->channel_num, (std::vector<std::vector<std::int32_t>>{{1, 2, 3}}));
  EXPECT_EQ(rs->vert_angle, (std::vector<std::int32_t>{-15, 15}));
  EXPECT_TRUE(rs->hori_angle.empty());

  SensorInfo fractional;
  const std::string bad_tables =
      R"(, "additional_config": {"intensity_cal": [], "channel_num": [[1.5]], "curves_rate": [],
          "vert_angle": [], "hori_angle": []})";
  // This capture covers both loads that follow. Their messages name different members, so neither
  // check can be met by the other's refusal.
  testing::LogCapture capture;
  EXPECT_EQ(Load("lidar", "hardware", LidarHardware("RS32", corrections, bad_tables), &fractional),
            AD_STATUS_INVALID_ARGUMENTS);
  EXPECT_TRUE(capture.Contains(
      "\"channel_num\" must be an array of arrays, each element a whole number from -2147483648 to 2147483647"))
      << ::testing::PrintToString(capture.Texts());
  // Everything but "curves_rate" is valid here, so a quoted number inside a flat array is the only
  // cause of this refusal.
  const std::string text_rates =
      R"(, "additional_config": {"intensity_cal": [], "channel_num": [], "curves_rate": ["0.5"],
          "vert_angle": [], "hori_angle": []})";
  EXPECT_EQ(Load("lidar", "hardware", LidarHardware("RS32", corrections, text_rates), &fractional),
            AD_STATUS_INVALID_ARGUMENTS);
  EXPECT_TRUE(capture.Contains("\"curves_rate\" must be an array, each element a number"))
      << ::testing::PrintToString(capture.Texts());
}

// ---------------------------------------------------------------------------
// Hardware records

class HardwareTest : public RecordsTest {
 protected:
  /// Loads a hardware set of `type` with the property text (empty: none).
  int LoadHardware(const std::string& type, const std::string& property, StructHardwareInfo* out) {
    // The member "property" is left out altogether when the text is empty, which is how the tests
    // tell an unknown kind, which needs none, from a listed kind, which fails without it.
    Members param{{"type", Quote(type)}};
    if (!property.empty()) param["property"] = property;
    SensorInfo info;
    // The device is always "camera", even for a Vehicle record: the reader picks the property's
    // type by the hardware "type" and not by the sensor's device.
    const int result = Load("camera", "hardware", Object(param), &info);
    if (result == AD_STATUS_SUCCESS) {
      const auto* hardware = AnyCast<StructHardwareInfo>(info.param);
      EXPECT_NE(hardware, nullptr);
      // Copies the record into the caller's object, since info ends here. Pointers got earlier by
      // AnyCast from out->property must not be used after this assignment.
      if (hardware != nullptr) *out = *hardware;
    }
    return result;
  }
};

// For this kind "framerate_in" is a string and "serialize" a boolean. Other camera kinds use the
// same keys with other forms, so the member sets cannot be exchanged.
Members Imx290Members() {
  return {{"number", "4"},
          {"slave", "false"},
          {"port", Quote("a")},
          {"framerate_in", Quote("30")},
          {"camera_type", Quote("c")},
          {"mask", Quote("m")},
          {"write_path", Quote("/tmp/w")},
          {"max9286_address", Quote("0x48")},
          {"max9271_address", Quote("0x40")},
          {"sensor_address", Quote("0x1a")},
          {"board", Quote("b")},
          {"i2c_device", "7"},
          {"csi_lanes", "4"},
          {"serialize", "true"},
          {"embedded_lines_top", "1"},
          {"embedded_lines_bottom", "2"},
          {"camera_frame_skip", R"({"frame_record_num": 3, "frame_skip_num": 1})"}};
}

// Here "framerate_in" is a number, and the cameras are a list of records. "number" agrees with the
// length of that list.
Members PylonMembers() {
  return {{"number", "2"},
          {"slave", "true"},
          {"port_id", "8080"},
          {"width", "1920"},
          {"height", "1200"},
          {"buffer_size", "16"},
          {"framerate_in", "29.97"},
          {"write_path", Quote("/tmp/p")},
          {"cameras", R"([{"camera_name": "front", "device_user_id": "u1", "param_set": "p"},
                          {"camera_name": "rear", "device_user_id": "u2", "param_set": "q"}])"}};
}

// Has no "slave" member, which this kind does without. The ids 256 and 300 are chosen to lie
// beyond one byte.
Members ZmqMembers() {
  return {{"number", "1"},
          {"ip", Quote("127.0.0.1")},
          {"port_id", "5555"},
          {"width", "640"},
          {"height", "480"},
          {"framerate_in", "30"},
          {"write_path", Quote("/tmp/z")},
          {"cameras", R"([{"id": 256, "publish_ip": "127.0.0.1", "publish_port": 6000},
                          {"id": 300, "publish_ip": "127.0.0.1", "publish_port": 6001}])"}};
}

// A type that is not listed is not an error: the load succeeds, the type text is kept, property
// stays empty and a line goes to standard output. Types are case-sensitive, so "cameraimx290" is
// as unknown as "Thermal".
TEST_F(HardwareTest, UnknownKindPrintsItsLineAndStillLoads) {
  for (const std::string type : {"Camera", "cameraimx290", "Thermal"}) {
    StructHardwareInfo info;
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(LoadHardware(type, "", &info), AD_STATUS_SUCCESS) << type;
    // Ends the capture before the checks, so that their own failure output reaches the console
    // again.
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(info.type, type);
    EXPECT_TRUE(info.property.empty());
    // Standard output is a file here, not a terminal: no colour codes.
    EXPECT_EQ(out.rfind("[LOAD] Unknown hardware type to load: " + type + " \tsensor_config_serialize", 0), 0u) << out;
    EXPECT_EQ(out.back(), '\n');
  }
}

TEST_F(HardwareTest, CameraRecordsKeepTheirOwnForms) {
  StructHardwareInfo info;
  ASSERT_EQ(LoadHardware("CameraIMX290", Object(Imx290Members()), &info), AD_STATUS_SUCCESS);
  // Points into info.property, which the next successful LoadHardware replaces. Each record has to
  // be examined before the following kind is loaded into the same object.
  const auto* imx = AnyCast<IMX290Attr>(info.property);
  ASSERT_NE(imx, nullptr);
  EXPECT_EQ(imx->Number(), 4u);
  EXPECT_TRUE(imx->serialize);
  EXPECT_EQ(imx->framerate_in, "30");
  EXPECT_EQ(imx->camera_frame_skip.frame_record_num, 3u);
  EXPECT_EQ(imx->camera_frame_skip.frame_skip_num, 1u);

  ASSERT_EQ(LoadHardware("CameraPylon", Object(PylonMembers()), &info), AD_STATUS_SUCCESS);
  const auto* pylon = AnyCast<CameraPylonAttr>(info.property);
  ASSERT_NE(pylon, nullptr);
  EXPECT_TRUE(pylon->IsSlave());
  EXPECT_EQ(pylon->framerate_in, 29.97f);
  ASSERT_EQ(pylon->cameras.size(), 2u);
  EXPECT_EQ(pylon->cameras[1].device_user_id, "u2");

  ASSERT_EQ(LoadHardware("CameraZMQ", Object(ZmqMembers()), &info), AD_STATUS_SUCCESS);  // no "slave"
  const auto* zmq = AnyCast<CameraZMQAttr>(info.property);
  ASSERT_NE(zmq, nullptr);
  ASSERT_EQ(zmq->cameras.size(), 2u);
  // Ids keep their low 8 bits: 256 becomes 0 and 300 - 256 = 44.
  EXPECT_EQ(zmq->cameras[0].id, 0);
  EXPECT_EQ(zmq->cameras[1].id, 44);
  // With no "slave" in the file, the record answers false.
  EXPECT_FALSE(zmq->IsSlave());

  // Same key, different forms.
  const std::vector<std::tuple<std::string, Members, std::string, std::string>> refused = {
      {"CameraIMX290", Imx290Members(), "framerate_in", "30"},
      {"CameraIMX290", Imx290Members(), "serialize", Quote("true")},
      {"CameraPylon", PylonMembers(), "framerate_in", Quote("30")},
      {"CameraPylon", PylonMembers(), "port_id", "8080.0"},
      {"CameraPylon", PylonMembers(), "port_id", "-1"},
      {"CameraZMQ", ZmqMembers(), "framerate_in", Quote("30")},
      {"CameraZMQ", ZmqMembers(), "cameras", "{}"},
  };
  for (const auto& [type, members, member, value] : refused) {
    // The members of a structured binding to a const table cannot be changed, so each row works on
    // a copy.
    Members bad = members;
    bad[member] = value;
    EXPECT_EQ(LoadHardware(type, Object(bad), &info), AD_STATUS_INVALID_ARGUMENTS)
        << type << " " << member << " " << value;
  }
  EXPECT_EQ(LoadHardware("CameraPylon", "", &info), AD_STATUS_INVALID_ARGUMENTS);  // a listed kind needs its property
  // A missing member is refused as a wrong one is; "board" has no default.
  Members no_board = Imx290Members();
  no_board.erase("board");
  EXPECT_EQ(LoadHardware("CameraIMX290", Object(no_board), &info), AD_STATUS_INVALID_ARGUMENTS);

  // For this kind "serialize" is a string, the opposite of CameraIMX290, so "yes" is kept as text
  // and the boolean true is refused below.
  const Members custom{{"number", "1"},          {"slave", "false"},          {"port", Quote("p")},
                       {"rig_file_path", Quote("r")}, {"isp_file_path", Quote("i")}, {"serialize", Quote("yes")},
                       {"write_path", Quote("w")}, {"camera_frame_skip", R"({"frame_record_num": 1, "frame_skip_num": 0})"}};
  ASSERT_EQ(LoadHardware("CameraIMXCustom", Object(custom), &info), AD_STATUS_SUCCESS);
  EXPECT_EQ(AnyCast<IMXCustomAttr>(info.property)->serialize, "yes");
  Members custom_bool = custom;
  custom_bool["serialize"] = "true";
  EXPECT_EQ(LoadHardware("CameraIMXCustom", Object(custom_bool), &info), AD_STATUS_INVALID_ARGUMENTS);

  // The key "protocal" is spelt this way in the file and in the record; with another spelling the
  // member would not be found. "framerate_in" is a string here, so a bare 30 fails.
  const Members nvdw{{"number", "1"},          {"slave", "false"},          {"port", Quote("p")},
                     {"datatype", Quote("d")}, {"protocal", Quote("udp")},  {"framerate_in", Quote("29.97")},
                     {"camera_type", Quote("c")}, {"mask", Quote("m")},     {"serialize", Quote("s")},
                     {"write_path", Quote("w")}, {"camera_frame_skip", R"({"frame_record_num": 1, "frame_skip_num": 0})"}};
  ASSERT_EQ(LoadHardware("CameraNvdw", Object(nvdw), &info), AD_STATUS_SUCCESS);
  EXPECT_EQ(AnyCast<NvdwAttr>(info.property)->protocal, "udp");
  Members nvdw_number = nvdw;
  nvdw_number["framerate_in"] = "30";
  EXPECT_EQ(LoadHardware("CameraNvdw", Object(nvdw_number), &info), AD_STATUS_INVALID_ARGUMENTS);
}

TEST_F(HardwareTest, ListsTakeTheLengthOfTheirArrays) {
  CameraPylonAttr attr;
  // Five entries are put in beforehand so that a reader which only overwrote the first elements,
  // or appended, would leave a length other than 2.
  attr.cameras.resize(5);
  // This reads the record directly, without the sensor header around it. The outer key "pylon"
  // only wraps the record.
  const auto path = Write("pylon.json", Object({{"pylon", Object(PylonMembers())}}));
  ASSERT_EQ(CerealMethod<CameraPylonAttr>::LoadJSON(path, &attr), AD_STATUS_SUCCESS);
  ASSERT_EQ(attr.cameras.size(), 2u);
  EXPECT_EQ(attr.cameras[0].camera_name, "front");

  StructHardwareInfo info;
  // An empty list is valid and gives a count of 0; no "number" is needed.
  ASSERT_EQ(LoadHardware("CameraVirtual", R"({"configs": []})", &info), AD_STATUS_SUCCESS);
  EXPECT_EQ(AnyCast<VirtualAttrs>(info.property)->Number(), 0u);
  // The file claims 9 but lists three entries. Number() answers 3, so the count comes from the
  // list and the stated number has no effect.
  ASSERT_EQ(LoadHardware("CameraVirtual", R"({"number": 9, "configs": [
      {"protocal": "file", "datatype": "h264", "path": "/tmp/a", "loop": true},
      {"protocal": "file", "datatype": "h264", "path": "/tmp/b", "loop": false},
      {"protocal": "shm", "datatype": "raw", "path": "cam", "loop": false}]})",
                         &info),
            AD_STATUS_SUCCESS);
  const auto* virtual_attrs = AnyCast<VirtualAttrs>(info.property);
  ASSERT_NE(virtual_attrs, nullptr);
  EXPECT_EQ(virtual_attrs->Number(), 3u);
  EXPECT_FALSE(virtual_attrs->IsSlave());
  EXPECT_TRUE(virtual_attrs->configs[0].loop);
  // Each entry must be complete: without "loop" the whole file is refused.
  EXPECT_EQ(
      LoadHardware("CameraVirtual", R"({"configs": [{"protocal": "file", "datatype": "h264", "path": "a"}]})", &info),
      AD_STATUS_INVALID_ARGUMENTS);
}

// The reader appends an underscore and the id of the running process to "process_idx", so "front"
// differs between processes that read the same file. The test can predict it because the load
// happens in its own process.
TEST_F(HardwareTest, IpcCameraNameCarriesTheProcessId) {
  StructHardwareInfo info;
  ASSERT_EQ(LoadHardware("CameraIPC", R"({"port": "cam0", "process_idx": "front"})", &info), AD_STATUS_SUCCESS);
  const auto* ipc = AnyCast<IPCCameraAttr>(info.property);
  ASSERT_NE(ipc, nullptr);
  EXPECT_EQ(ipc->port, "cam0");
  EXPECT_EQ(ipc->process_idx, "front_" + std::to_string(::getpid()));
}

TEST_F(HardwareTest, VehicleGeometry) {
  const std::string wheel = R"({"x": 1.5, "y": -0.75})";
  // The same wheel text serves three corners, and the back left one has other values, so a reader
  // that mixed up the corners would be noticed.
  Members vehicle{{"car_center_height", "0.5"}, {"wheel_track", "1.6"},   {"wheel_base", "3"},
                  {"front_right_wheel", wheel}, {"front_left_wheel", wheel}, {"back_right_wheel", wheel},
                  {"back_left_wheel", R"({"x": -1.5, "y": 0.75})"}, {"car_width", "1.9"}, {"car_length", "4.9"},
                  {"car_height", "1.5"}, {"front_axis_to_front_bumper", "0.9"}, {"rear_axis_to_rear_bumper", "1.0"}};
  StructHardwareInfo info;
  ASSERT_EQ(LoadHardware("Vehicle", Object(vehicle), &info), AD_STATUS_SUCCESS);
  const auto* config = AnyCast<VehicleConfig>(info.property);
  ASSERT_NE(config, nullptr);
  EXPECT_EQ(config->wheel_base, 3.0f);
  EXPECT_EQ(config->front_right_wheel.y, -0.75f);
  EXPECT_EQ(config->back_left_wheel.x, -1.5f);
  EXPECT_EQ(config->rear_axis_to_rear_bumper, 1.0f);
  // A wheel without "y" fails the whole vehicle; a nested record is held to its members as
  // strictly as the outer one.
  vehicle["back_left_wheel"] = R"({"x": -1.5})";
  EXPECT_EQ(LoadHardware("Vehicle", Object(vehicle), &info), AD_STATUS_INVALID_ARGUMENTS);
}

TEST_F(HardwareTest, FloatMembersAreRoundedOnceFromTheirTextOrRefusedBeyondTheFloatRange) {
  // A member and a member of a nested record: both were decimal to double to
  // float, and 1e39 read as an infinity.
  for (const auto& c : orvanta::testing::JsonFloatCases()) {
    // The token goes in twice, as a direct member and inside a wheel, because the two are read at
    // different depths and both must round alike.
    Members vehicle{{"car_center_height", "0.5"}, {"wheel_track", "1.6"}, {"wheel_base", c.token},
                    {"front_right_wheel", R"({"x": 1, "y": )" + c.token + "}"}, {"front_left_wheel", R"({"x": 1, "y": 1})"},
                    {"back_right_wheel", R"({"x": 1, "y": 1})"}, {"back_left_wheel", R"({"x": 1, "y": 1})"},
                    {"car_width", "1.9"}, {"car_length", "4.9"}, {"car_height", "1.5"},
                    {"front_axis_to_front_bumper", "0.9"}, {"rear_axis_to_rear_bumper", "1.0"}};
    testing::LogCapture capture;
    StructHardwareInfo info;
    const int result = LoadHardware("Vehicle", Object(vehicle), &info);
    // For a refused token only the message about "wheel_base" is looked for. The record is not
    // touched in that case, so the value checks are skipped.
    if (c.refused) {
      EXPECT_EQ(result, AD_STATUS_INVALID_ARGUMENTS) << c.token;
      EXPECT_TRUE(capture.Contains("\"wheel_base\" is ")) << c.token;
      EXPECT_TRUE(capture.Contains("beyond the range of a 32-bit float")) << c.token;
      continue;
    }
    ASSERT_EQ(result, AD_STATUS_SUCCESS) << c.token;
    const auto* config = AnyCast<VehicleConfig>(info.property);
    ASSERT_NE(config, nullptr);
    // Exact equality is the point, as rounding twice can land on the neighbouring float. The text
    // 1.0000000596046447754 lies just above the middle between 1 and the next float; as a double
    // it becomes exactly that middle, which then rounds to 1, while going straight to float gives
    // the next value up.
    EXPECT_EQ(config->wheel_base, c.value) << c.token;
    EXPECT_EQ(config->front_right_wheel.y, c.value) << c.token;
  }
}

TEST_F(HardwareTest, AValueOfAnotherKindIsRefusedNamingTheMemberAndItsKind) {
  // The parser's own assertion ("rapidjson internal assertion failure:
  // IsNumber()") named neither.
  const std::string wheel = R"({"x": 1, "y": 1})";
  Members vehicle{{"car_center_height", "0.5"}, {"wheel_track", "1.6"}, {"wheel_base", "3"},
                  {"front_right_wheel", wheel}, {"front_left_wheel", wheel}, {"back_right_wheel", wheel},
                  {"back_left_wheel", wheel}, {"car_width", "1.9"}, {"car_length", "4.9"},
                  {"car_height", "1.5"}, {"front_axis_to_front_bumper", "0.9"}, {"rear_axis_to_rear_bumper", "1.0"}};
  // Each entry is the member to replace, its new text and the refusal expected. For a bad value
  // inside a wheel the message names the inner member "y"; for a wheel that is no object it names
  // the wheel itself.
  const std::pair<std::pair<const char*, std::string>, std::string> cases[] = {
      {{"car_width", "\"1.9\""}, "\"car_width\" must be a number"},
      {{"wheel_base", "null"}, "\"wheel_base\" must be a number"},
      {{"front_left_wheel", R"({"x": 1, "y": [1]})"}, "\"y\" must be a number"},
      {{"back_right_wheel", "5"}, "\"back_right_wheel\" must be an object"},
  };
  for (const auto& [member, refusal] : cases) {
    // Only one member differs from a vehicle that loads, so the refusal can have no other cause.
    Members bad = vehicle;
    bad[member.first] = member.second;
    testing::LogCapture capture;
    StructHardwareInfo info;
    EXPECT_EQ(LoadHardware("Vehicle", Object(bad), &info), AD_STATUS_INVALID_ARGUMENTS) << member.first;
    EXPECT_TRUE(capture.Contains(refusal)) << ::testing::PrintToString(capture.Texts());
    // The kind must be checked before the parser's typed access; otherwise its internal assertion
    // text would reach the log in place of the member's name.
    EXPECT_FALSE(capture.Contains("rapidjson internal assertion")) << ::testing::PrintToString(capture.Texts());
  }
}

}  // namespace
}  // namespace sensorconfig
}  // namespace orvanta
