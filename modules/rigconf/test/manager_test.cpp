/*
 * Drives the SensorConfigManager singleton from files to answers: a test writes JSON into a
 * temporary folder, loads it with Init or InitializeSensorConfigManager, then queries the manager
 * and compares values, status codes and log lines. The free functions build the JSON text, and
 * WriteRig combines them into a complete set of sensors that many tests share. Because the manager
 * outlives a single test and an initialized one does not load again, the fixture resets it before
 * and after each test. The order is therefore write, Init, query, with a reset before any second
 * load. The last test needs none of this and checks two name tables.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iterator>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "config_fixture.h"
#include "groundwork/testing/log_capture.h"
#include "rigconf/rigconf.h"

namespace orvanta {
namespace sensorconfig {
namespace {

using testing::ExtrinsicFile;
using testing::Matrix;
using testing::Members;
using testing::Object;
using testing::Quote;
using testing::SensorFile;

// Member values are JSON text, so strings go through Quote while numbers and booleans are given
// bare. The record carries no running id: the ids the tests read back are assigned by the manager.
std::string LidarCalib(const std::string& type = "VLP16") {
  return Object({{"lidar_type", Quote(type)},
                 {"is_open", "true"},
                 {"lidar_ids", Quote("")},
                 {"is_fusion", "true"},
                 {"use_undist", "false"},
                 {"max_range_m", "100"},
                 {"min_range_m", "0.5"},
                 {"view_direction_rad", "0"},
                 {"view_width_rad", "7"},
                 {"target_frame", Quote("car_center")},
                 {"ip_addr", Quote("127.0.0.1")},
                 {"port", "2368"},
                 {"buffer_size", "100"},
                 {"max_output_count", "16"}});
}

// `type` is plain text and gets quoted here, while `property` must already be JSON. The type names
// the kind of record that the property holds, which the hardware queries later check.
std::string HardwareParam(const std::string& type, const std::string& property) {
  return Object({{"type", Quote(type)}, {"property", property}});
}

// The raw string is split in two so that the laser count can be inserted. There is one correction
// entry, for key 0, whatever the count is; a record with 16 lasers and one correction still loads.
std::string LidarHardware(int lasers) {
  return HardwareParam("Lidar", R"({"lidar_type": "VLP16", "distance_resolution_m": 0.002, "num_lasers": )" +
                                    std::to_string(lasers) +
                                    R"(, "laser_corrections": [{"key": 0, "value": {"rot_correction": 0,
                                        "vert_correction": -0.26, "laser_ring": 0}}]})");
}

// The wheel positions agree with the stated sizes: 1.4 - (-1.4) = 2.8 for wheel_base and 0.8 -
// (-0.8) = 1.6 for wheel_track. Keep them in step when changing either.
const std::string kVehicle = HardwareParam(
    "Vehicle", Object({{"car_center_height", "0.5"}, {"wheel_track", "1.6"}, {"wheel_base", "2.8"},
                       {"front_right_wheel", R"({"x": 1.4, "y": -0.8})"}, {"front_left_wheel", R"({"x": 1.4, "y": 0.8})"},
                       {"back_right_wheel", R"({"x": -1.4, "y": -0.8})"}, {"back_left_wheel", R"({"x": -1.4, "y": 0.8})"},
                       {"car_width", "1.9"}, {"car_length", "4.9"}, {"car_height", "1.5"},
                       {"front_axis_to_front_bumper", "0.9"}, {"rear_axis_to_rear_bumper", "1.1"}}));

const std::string kPylon = HardwareParam(
    "CameraPylon", R"({"number": 1, "slave": false, "port_id": 1, "width": 640, "height": 480, "buffer_size": 4,
                       "framerate_in": 10, "write_path": "/tmp", "cameras": []})");

// The camera matrix puts the principal point at (320, 240), the middle of the 640 x 480 image,
// with a focal length of 500 pixels on both axes. Tests read 320 and 500 back.
const std::string kCameraIntrinsic =
    Object({{"img_dist_w", "640"}, {"img_dist_h", "480"}, {"img_dist_type", Quote("pinhole")},
            {"cam_K", Matrix(3, 3, "[[500, 0, 320], [0, 500, 240], [0, 0, 1]]")},
            {"cam_dist", Matrix(1, 2, "[[0.1, 0.2]]")}});

// Starts from the identity and fills the last column, giving a homogeneous transform without
// rotation. A call allocates its own matrix, so two results share no data.
cv::Mat_<float> Translation(float x, float y, float z) {
  cv::Mat_<float> m = cv::Mat_<float>::eye(4, 4);
  m(0, 3) = x;
  m(1, 3) = y;
  m(2, 3) = z;
  return m;
}

class ManagerTest : public testing::TempFolder {
 protected:
  void SetUp() override {
    TempFolder::SetUp();
    // Without this, a manager left initialized by an earlier test would answer Init with a warning
    // and keep the old rig.
    ResetSensorConfigManager();
    ::unsetenv("SENSOR_CONFIG_FOLDER");
  }
  void TearDown() override {
    // The manager is emptied while the folder it was loaded from still exists; the base class
    // removes the folder afterwards.
    ResetSensorConfigManager();
    TempFolder::TearDown();
  }

  // Asks for the instance at each use, so no test holds a pointer across ResetSensorConfigManager.
  SensorConfigManager* manager() { return SensorConfigManager::GetInstance(); }

  /// Three lidars (each with intrinsic, hardware and an extrinsic toward
  /// car_center), a camera, a radar, the vehicle and an IMU. lidar_c's files
  /// lie in another device folder than the other lidars'.
  void WriteRig() {
    // Naming std::string as the loop type turns the literals into strings, which the
    // concatenations with `+` below need.
    for (const std::string name : {"lidar_a", "lidar_b", "lidar_c"}) {
      const std::string folder = name == "lidar_c" ? "lidar_rear/" : "lidar/";
      Write(folder + name + "_intrinsic.json", SensorFile(name, name, "lidar", "intrinsic", LidarCalib()));
      Write(folder + name + "_hardware.json", SensorFile(name, name, "lidar", "hardware", LidarHardware(16)));
      // The last letter gives each lidar its own x offset: 'a' yields 1, 'b' 2 and 'c' 3. A query
      // that returned the wrong lidar's extrinsic would show in that value.
      const float offset = static_cast<float>(name.back() - 'a' + 1);
      Write(folder + name + "_extrinsic.json", ExtrinsicFile(name, "car_center", Translation(offset, 0, 1.5f), 10));
    }
    Write("camera/front_intrinsic.json", SensorFile("camera_front", "camera_front", "camera", "intrinsic",
                                                    kCameraIntrinsic));
    Write("camera/front_hardware.json", SensorFile("camera_front", "camera_front", "camera", "hardware", kPylon));
    Write("camera/front_h_matrix.json",
          SensorFile("camera_front", "camera_front", "camera", "h_matrix",
                     Object({{"h_matrix", Matrix(2, 2, "[[1, 2], [3, 4]]")}})));
    Write("camera/front_homography.json",
          SensorFile("camera_front", "camera_front", "camera", "homography",
                     R"({"src_quad": [{"x": 0, "y": 1}], "dst_quad": [{"x": 2, "y": 3}]})"));
    // This extrinsic points at lidar_a instead of car_center, and its time lag is negative, so the
    // rig covers a sensor-to-sensor link and a signed lag.
    Write("camera/front_extrinsic.json",
          ExtrinsicFile("camera_front", "lidar_a", Translation(0.5f, 0, 0), -2500, "camera"));
    // The empty last argument makes SensorFile leave "param" out altogether. The manager reports
    // this intrinsic as not used but still lists it for the pair.
    Write("radar/front_intrinsic.json", SensorFile("radar_front", "radar_front", "radar", "intrinsic", ""));
    Write("radar/front_extrinsic.json",
          ExtrinsicFile("radar_front", "car_center", Translation(3.5f, 0, 0.5f), 0, "radar"));
    Write("vehicle/vehicle.json", SensorFile("vehicle", "vehicle", "vehicle", "hardware", kVehicle));
    Write("imu/imu.json", SensorFile("imu", "imu", "imu", "intrinsic",
                                     R"({"accel_bias": [1, 2, 3], "gyro_bias": [4, 5, 6], "accel_scale": [1, 1, 1],
                                         "gyro_scale": [1, 1, 1]})"));
  }
};

TEST_F(ManagerTest, LoadsEveryRegistryOfTheRig) {
  WriteRig();
  orvanta::testing::LogCapture capture;
  // The trailing slash is deliberate: the folder must be accepted in this form and be reported
  // back unchanged on the next line.
  ASSERT_EQ(InitializeSensorConfigManager(root_ + "/"), AD_STATUS_SUCCESS);
  EXPECT_EQ(GetSensorConfigFolder(), root_ + "/");
  // Six is the number of device folders: lidar, lidar_rear, camera, radar, vehicle and imu. The
  // sensors in them number seven.
  EXPECT_TRUE(capture.Contains("[RIGCONF] \33[1;33m[SENSOR]\33[0m Number of device: 6"));
  EXPECT_TRUE(capture.Contains("\33[1;34m device: radar_front param type: intrinsic not used\33[0m"));
  // The counts fit targets, not files. radar_front has two targets, itself and car_center, and its
  // own holds just the unused intrinsic, hence 1/2. camera_front has five files under two targets
  // and reads 2/2.
  EXPECT_TRUE(capture.Contains("\33[1;32m[SENSOR] [DONE]\33[0m radar_front loaded : params: 1/2"));
  EXPECT_TRUE(capture.Contains("\33[1;32m[SENSOR] [DONE]\33[0m camera_front loaded : params: 2/2"));
  EXPECT_TRUE(capture.Contains("\33[1;32m[LidarRunningId]\33[0m lidar: lidar_c id: 2"));
  EXPECT_FALSE(capture.Contains("Cannot load sensor info"));

  std::unordered_map<std::string, StructLidarCalib> lidars;
  ASSERT_EQ(manager()->GetAllLidarInternalCalibConfig(&lidars), AD_STATUS_SUCCESS);
  ASSERT_EQ(lidars.size(), 3u);
  // Ids run on across folders: lidar_c lies in lidar_rear but continues the numbering of the two
  // in lidar.
  EXPECT_EQ(lidars.at("lidar_a").running_id, 0);
  EXPECT_EQ(lidars.at("lidar_b").running_id, 1);
  EXPECT_EQ(lidars.at("lidar_c").running_id, 2);
  StructLidarCalib calib;
  ASSERT_EQ(manager()->GetLidarInternalCalibConfig("lidar_b", &calib), AD_STATUS_SUCCESS);
  EXPECT_EQ(calib.running_id, 1);
  // LidarCalib writes no azimuth_end member, so this value is not a plain copy from the file. The
  // record gives a view direction of 0 and a width of 7 radians, more than a full turn of about
  // 6.28.
  EXPECT_EQ(calib.azimuth_end, 36000);

  LidarHardwareConfig hardware;
  ASSERT_EQ(manager()->GetLidarHardwareInfo("lidar_c", &hardware), AD_STATUS_SUCCESS);
  EXPECT_EQ(hardware.num_lasers, 16);
  EXPECT_EQ(hardware.laser_corrections.at(0).vert_correction, -0.26f);

  cv::Mat extrinsic;
  ASSERT_EQ(manager()->GetExternalCalibConfig("lidar_b", "car_center", &extrinsic), AD_STATUS_SUCCESS);
  EXPECT_EQ(extrinsic.type(), CV_32FC1);
  // lidar_b was written with offset 2, and column 3 of row 0 holds the x translation.
  EXPECT_EQ(extrinsic.at<float>(0, 3), 2.0f);
  long lag = 0;  // NOLINT(runtime/int)
  ASSERT_EQ(manager()->GetClockLagBetweenTwoSensors("camera_front", "lidar_a", lag), AD_STATUS_SUCCESS);
  EXPECT_EQ(lag, -2500);

  StructCamInternalCalib intrinsic;
  ASSERT_EQ(manager()->GetCameraInternalCalibConfig("camera_front", &intrinsic), AD_STATUS_SUCCESS);
  EXPECT_EQ(intrinsic.cam_K.at<float>(0, 2), 320.0f);
  StructHMatrix h;
  ASSERT_EQ(manager()->GetHMatrixConfig("camera_front", &h), AD_STATUS_SUCCESS);
  EXPECT_EQ(h.h_matrix.at<float>(1, 1), 4.0f);
  StructCamHomography homography;
  ASSERT_EQ(manager()->GetHomographyConfig("camera_front", &homography), AD_STATUS_SUCCESS);
  EXPECT_EQ(homography.dst_quad.at(0), cv::Point2f(2, 3));
  StructHardwareInfo camera_hardware;
  ASSERT_EQ(manager()->GetCameraHardwareInfo("camera_front", &camera_hardware), AD_STATUS_SUCCESS);
  // The property is held type-erased, so the caller has to name the concrete type to reach its
  // members. AnyCast gives something to dereference, not a copy of the record.
  EXPECT_EQ(AnyCast<CameraPylonAttr>(camera_hardware.property)->width, 640u);
  std::unordered_map<std::string, StructHardwareInfo> cameras;
  ASSERT_EQ(manager()->GetAllCameraHardwareInfo(&cameras), AD_STATUS_SUCCESS);
  EXPECT_EQ(cameras.size(), 1u);
  VehicleConfig vehicle;
  ASSERT_EQ(manager()->GetVehicleConfigInfo("vehicle", &vehicle), AD_STATUS_SUCCESS);
  EXPECT_EQ(vehicle.wheel_base, 2.8f);
  StructIMUCalib imu;
  ASSERT_EQ(manager()->GetIMUCalibConfig(&imu), AD_STATUS_SUCCESS);
  EXPECT_EQ(imu.gyro_bias[2], 6.0);

  std::vector<std::string> names;
  ASSERT_EQ(manager()->GetAllSensorName(&names), AD_STATUS_SUCCESS);
  // Sorting first keeps the test free of any assumption about the order in which names are
  // returned.
  std::sort(names.begin(), names.end());
  // car_center has no file of its own and is listed because extrinsics name it as their target.
  EXPECT_EQ(names, (std::vector<std::string>{"camera_front", "car_center", "imu", "lidar_a", "lidar_b", "lidar_c",
                                             "radar_front", "vehicle"}));
  std::vector<std::pair<std::string, std::string>> pairs;
  ASSERT_EQ(manager()->GetRelationshipPair(&pairs), AD_STATUS_SUCCESS);
  std::sort(pairs.begin(), pairs.end());
  // These are the five extrinsics of the rig. Files whose sensor and target are the same, such as
  // the vehicle's or the IMU's, add no pair.
  EXPECT_EQ(pairs, (std::vector<std::pair<std::string, std::string>>{{"camera_front", "lidar_a"},
                                                                      {"lidar_a", "car_center"},
                                                                      {"lidar_b", "car_center"},
                                                                      {"lidar_c", "car_center"},
                                                                      {"radar_front", "car_center"}}));
  std::vector<std::shared_ptr<SensorInfo>> infos;
  // The radar's intrinsic fills no registry, yet the record that was read can still be fetched
  // through its pair.
  ASSERT_EQ(manager()->GetSensorInfoList("radar_front", "radar_front", &infos), AD_STATUS_SUCCESS);
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_TRUE(infos[0]->IsRadar());
}

TEST_F(ManagerTest, RunningIdsFollowByteOrderOfNames) {
  // Byte order is not numeric order: '1' (0x31) sorts before '9' (0x39), and both before '_'
  // (0x5F). So lidar10 gets 0, lidar9 gets 1 and lidar_x gets 2.
  for (const std::string name : {"lidar9", "lidar10", "lidar_x"}) {
    Write("lidar/" + name + ".json", SensorFile(name, name, "lidar", "intrinsic", LidarCalib()));
  }
  // An intrinsic toward another target gets no id and is reported by the bulk query.
  Write("lidar/odd.json", SensorFile("lidar_odd", "car_center", "lidar", "intrinsic", LidarCalib()));
  // lidar9 also has a proper intrinsic toward itself. This second one must neither take an id nor
  // displace the first.
  Write("lidar/lidar9_odd.json", SensorFile("lidar9", "lidar10", "lidar", "intrinsic", LidarCalib()));
  ASSERT_EQ(SensorConfigManager::GetInstance()->Init(root_), AD_STATUS_SUCCESS);
  StructLidarCalib calib;
  const std::vector<std::pair<std::string, int>> expected = {{"lidar10", 0}, {"lidar9", 1}, {"lidar_x", 2}};
  for (const auto& [name, id] : expected) {
    ASSERT_EQ(manager()->GetLidarInternalCalibConfig(name, &calib), AD_STATUS_SUCCESS) << name;
    EXPECT_EQ(calib.running_id, id) << name;
  }
  // Capturing starts after Init, so the messages checked below come from the queries and not from
  // loading.
  orvanta::testing::LogCapture capture;
  EXPECT_EQ(manager()->GetLidarInternalCalibConfig("lidar_odd", &calib), AD_STATUS_INVALID_ARGUMENTS);
  EXPECT_TRUE(capture.Contains("[RIGCONF] Cannot find param lidar intrinsic of sensor: lidar_odd"));
  std::unordered_map<std::string, StructLidarCalib> lidars;
  // The bulk query succeeds in spite of the two misdirected intrinsics: it logs each of them and
  // returns the three proper ones.
  ASSERT_EQ(manager()->GetAllLidarInternalCalibConfig(&lidars), AD_STATUS_SUCCESS);
  EXPECT_EQ(lidars.size(), 3u);
  EXPECT_TRUE(capture.Contains("Invalid lidar internal calibration info. lidar_odd car_center"));
  EXPECT_TRUE(capture.Contains("Invalid lidar internal calibration info. lidar9 lidar10"));
}

TEST_F(ManagerTest, ConnectionListKeepsListedPairsInBothDirections) {
  const cv::Mat_<float> m = Translation(1, 2, 3);
  Write("lidar/top_to_car.json", ExtrinsicFile("lidar_top", "car_center", m));
  Write("lidar/car_to_top.json", ExtrinsicFile("car_center", "lidar_top", m));
  Write("lidar/rear_to_car.json", ExtrinsicFile("lidar_rear", "car_center", m));
  // The pair is listed in one order only, while files exist for both directions; both must survive
  // the filter. The rear lidar's pair is not listed and serves as the counterexample.
  Write("sensor_connection.json", R"({"connections": [{"first": "lidar_top", "second": "car_center"}]})");
  orvanta::testing::LogCapture capture;
  ASSERT_EQ(manager()->Init(root_), AD_STATUS_SUCCESS);
  EXPECT_TRUE(capture.Contains("[RIGCONF] Specify sensor connection from file: " + root_ + "/sensor_connection.json"));
  cv::Mat out;
  EXPECT_EQ(manager()->GetExternalCalibConfig("lidar_top", "car_center", &out), AD_STATUS_SUCCESS);
  EXPECT_EQ(manager()->GetExternalCalibConfig("car_center", "lidar_top", &out), AD_STATUS_SUCCESS);
  // Drops the lines from loading, so the next check can be met only by the failing query.
  capture.Clear();
  EXPECT_EQ(manager()->GetExternalCalibConfig("lidar_rear", "car_center", &out), AD_STATUS_INVALID_ARGUMENTS);
  EXPECT_TRUE(capture.Contains("[RIGCONF] Sensor: lidar_rear not exists. "));
  std::vector<std::string> names;
  manager()->GetAllSensorName(&names);
  // The list filters extrinsics, not names: a sensor whose extrinsic was dropped is still
  // reported.
  EXPECT_NE(std::find(names.begin(), names.end(), "lidar_rear"), names.end());

  // An empty list keeps everything.
  ResetSensorConfigManager();
  // The reset just above is needed, since an initialized manager would return success without
  // reading this new list.
  Write("sensor_connection.json", R"({"connections": []})");
  ASSERT_EQ(manager()->Init(root_), AD_STATUS_SUCCESS);
  EXPECT_EQ(manager()->GetExternalCalibConfig("lidar_rear", "car_center", &out), AD_STATUS_SUCCESS);
}

TEST_F(ManagerTest, SecondInitWarnsAndReadsNothing) {
  WriteRig();
  ASSERT_EQ(manager()->Init(root_), AD_STATUS_SUCCESS);
  orvanta::testing::LogCapture capture;
  // The folder given is irrelevant once the manager is initialized. The call reports success, and
  // the single warning names the folder that was loaded first.
  EXPECT_EQ(manager()->Init("/tmp/another_folder"), AD_STATUS_SUCCESS);
  ASSERT_EQ(capture.Count(), 1u);
  EXPECT_EQ(capture.Lines()[0].level, kLogWarn);
  EXPECT_TRUE(capture.Contains("[RIGCONF] Already initialized from folder: " + root_));
  EXPECT_EQ(GetSensorConfigFolder(), root_);
  std::vector<std::shared_ptr<SensorInfo>> infos;
  ASSERT_EQ(manager()->GetSensorInfoList("lidar_a", "lidar_a", &infos), AD_STATUS_SUCCESS);
  // The extrinsic of lidar_a is kept under the target car_center and so is not counted here. More
  // than two would mean that the second Init had read the files again.
  EXPECT_EQ(infos.size(), 2u);  // intrinsic and hardware, once each
}

TEST_F(ManagerTest, BadConnectionFileFailsAndTheNextInitTriesAgain) {
  WriteRig();
  // The text stops inside an array, so it cannot be parsed.
  const std::string connection = Write("sensor_connection.json", "{\"c\": [");
  {
    orvanta::testing::LogCapture capture;
    EXPECT_EQ(manager()->Init(root_), AD_STATUS_INVALID_ARGUMENTS);
    EXPECT_TRUE(capture.Contains("[RIGCONF] Cannot read sensor connection information from: " + connection));
    // The missing device count shows that Init gave up on the connection file before it got to the
    // device folders.
    EXPECT_FALSE(capture.Contains("Number of device"));
  }
  // A failed Init leaves no trace: the folder is empty again and no names are registered. That is
  // what lets the retry below work without a reset.
  EXPECT_EQ(GetSensorConfigFolder(), "");
  std::vector<std::string> names;
  manager()->GetAllSensorName(&names);
  EXPECT_TRUE(names.empty());

  // The outer member is called "c" here and "connections" in another test. Both are accepted, so
  // the list does not depend on that name.
  Write("sensor_connection.json", R"({"c": [{"first": "lidar_a", "second": "car_center"}]})");
  ASSERT_EQ(manager()->Init(root_), AD_STATUS_SUCCESS);
  cv::Mat out;
  EXPECT_EQ(manager()->GetExternalCalibConfig("lidar_a", "car_center", &out), AD_STATUS_SUCCESS);
  // lidar_b has an extrinsic file but is missing from the corrected list, which proves that the
  // new list was applied.
  EXPECT_EQ(manager()->GetExternalCalibConfig("lidar_b", "car_center", &out), AD_STATUS_INVALID_ARGUMENTS);
}

TEST_F(ManagerTest, MissingFolderIsAFailure) {
  // A path that does not exist and one that names a plain file must be refused in the same way and
  // with the same message.
  for (const std::string& folder : {root_ + "/absent", Write("plain_file", "x")}) {
    orvanta::testing::LogCapture capture;
    EXPECT_EQ(manager()->Init(folder), AD_STATUS_INVALID_ARGUMENTS) << folder;
    EXPECT_TRUE(capture.Contains("[RIGCONF] Cannot open sensor configuration folder: " + folder)) << folder;
    EXPECT_EQ(GetSensorConfigFolder(), "");
  }
  orvanta::testing::LogCapture capture;
  // An empty folder name is caught separately and has its own message. The expected text must
  // match the logged spelling letter for letter.
  EXPECT_EQ(manager()->Init(""), AD_STATUS_INVALID_ARGUMENTS);
  EXPECT_TRUE(capture.Contains("[SENSOR_CONFIG_MANANGER] Please specify sensor id list file."));
  // Not initialised: a good folder still loads.
  WriteRig();
  EXPECT_EQ(manager()->Init(root_), AD_STATUS_SUCCESS);
}

TEST_F(ManagerTest, FolderFromTheEnvironment) {
  {
    orvanta::testing::LogCapture capture;
    // SetUp removed the variable, so neither source gives a folder.
    EXPECT_EQ(InitializeSensorConfigManager(""), AD_STATUS_INVALID_ARGUMENTS);
    EXPECT_TRUE(capture.Contains("[RIGCONF] Cannot get sensor configuration folder from env: [SENSOR_CONFIG_FOLDER]"));
  }
  {
    ::setenv("SENSOR_CONFIG_FOLDER", (root_ + "/absent").c_str(), 1);
    orvanta::testing::LogCapture capture;
    EXPECT_EQ(InitializeSensorConfigManager(""), AD_STATUS_INVALID_ARGUMENTS);
    // The folder taken from the variable is logged even though loading it then fails, so the log
    // shows which path was tried.
    EXPECT_TRUE(capture.Contains("[RIGCONF] Initialize sensor configuration manager: " + root_ + "/absent"));
  }
  WriteRig();
  ::setenv("SENSOR_CONFIG_FOLDER", root_.c_str(), 1);
  EXPECT_EQ(InitializeSensorConfigManager(""), AD_STATUS_SUCCESS);
  EXPECT_EQ(GetSensorConfigFolder(), root_);
  ::unsetenv("SENSOR_CONFIG_FOLDER");
}

TEST_F(ManagerTest, NullOutputsAnswerMinus16WithoutALogLine) {
  WriteRig();
  // The rig is loaded first, so a null output is not mixed up with an uninitialized manager. The
  // capture starts afterwards because loading writes log lines.
  ASSERT_EQ(manager()->Init(root_), AD_STATUS_SUCCESS);
  orvanta::testing::LogCapture capture;
  // Calling through a const reference also makes the compiler check that these queries are const.
  const SensorConfigManager& m = *manager();
  // The sensor names are unknown on purpose. A lookup made before the null check would answer
  // AD_STATUS_INVALID_ARGUMENTS and log the missing sensor, so the null check has to come first.
  const std::vector<std::pair<std::string, int>> results = {
      {"GetAllSensorName", m.GetAllSensorName(nullptr)},
      {"GetCanCalibConfig", m.GetCanCalibConfig(nullptr)},
      {"GetGnssCalibConfig", m.GetGnssCalibConfig(nullptr)},
      {"GetIMUCalibConfig", m.GetIMUCalibConfig(nullptr)},
      {"GetODOMETERCalibConfig", m.GetODOMETERCalibConfig(nullptr)},
      {"GetDUALANTCalibConfig", m.GetDUALANTCalibConfig(nullptr)},
      {"GetHomographyConfig", m.GetHomographyConfig("absent", nullptr)},
      {"GetHMatrixConfig", m.GetHMatrixConfig("absent", nullptr)},
      {"GetCameraInternalCalibConfig", m.GetCameraInternalCalibConfig("absent", nullptr)},
      {"GetLidarInternalCalibConfig", m.GetLidarInternalCalibConfig("absent", nullptr)},
      {"GetCameraHardwareInfo", m.GetCameraHardwareInfo("absent", nullptr)},
      {"GetVehicleConfigInfo", m.GetVehicleConfigInfo("absent", nullptr)},
      {"GetLidarHardwareInfo", m.GetLidarHardwareInfo("absent", nullptr)},
      {"GetExternalCalibConfig", m.GetExternalCalibConfig("absent", "x", nullptr)},
      {"GetSensorInfoList", m.GetSensorInfoList("absent", "x", nullptr)},
      {"GetAllLidarInternalCalibConfig", m.GetAllLidarInternalCalibConfig(nullptr)},
      {"GetAllCameraHardwareInfo", m.GetAllCameraHardwareInfo(nullptr)},
      {"GetRelationshipPair", m.GetRelationshipPair(nullptr)},
  };
  for (const auto& [query, result] : results) EXPECT_EQ(result, AD_STATUS_NULL_POINTER) << query;
  EXPECT_EQ(capture.Count(), 0u);
}

TEST_F(ManagerTest, AnUnreadableFileKeepsWhatWasWrongWithIt) {
  // A lidar node named every refused file "not valid JSON", also a file of
  // valid JSON that the reader refused for a member.
  WriteRig();
  // This document is well-formed JSON. It is refused for the resolution of 0.2, which lies outside
  // 0.001 to 0.002, and the recorded reason has to say so.
  const std::string refused =
      Write("lidar/refused_hardware.json",
            SensorFile("lidar_d", "lidar_d", "lidar", "hardware",
                       HardwareParam("Lidar", R"({"lidar_type": "VLP16db", "distance_resolution_m": 0.2,
                                                  "num_lasers": 16, "laser_corrections": []})")));
  // This one ends right after a colon, so it fails in the parser and gets the other kind of
  // reason.
  const std::string cut = Write("lidar/cut_hardware.json", "{\"sensor_info\": ");
  manager()->Init(root_);
  std::vector<std::string> unreadable;
  ASSERT_EQ(manager()->GetUnreadableFiles("lidar", &unreadable), AD_STATUS_SUCCESS);
  // Only the two faulty files may be listed; the rig's own lidar files are in the same folder.
  ASSERT_EQ(unreadable.size(), 2u);
  // rfind with position 0 can match only at the start, so comparing with 0 is a prefix test.
  // Whatever the reason says after that is left open.
  EXPECT_EQ(manager()->UnreadableReason(refused).rfind("\"distance_resolution_m\" is 0.2; it must be 0.001 to 0.002", 0),
            0u)
      << manager()->UnreadableReason(refused);
  EXPECT_EQ(manager()->UnreadableReason(cut).rfind("JSON Parsing failed - ", 0), 0u) << manager()->UnreadableReason(cut);
  // A file that loaded has an empty reason, so callers can tell the two apart by that alone.
  EXPECT_EQ(manager()->UnreadableReason(root_ + "/lidar/lidar_a_hardware.json"), "");
}

TEST_F(ManagerTest, AnEntryOfADeviceFolderThatIsNoRegularFileIsUnreadableWithWhatItIs) {
  // Such an entry was passed over without a word: its lidar left out, the
  // node running on without it.
  WriteRig();
  // WriteRig has already created this folder, and create_directories accepts one that exists.
  std::filesystem::create_directories(root_ + "/lidar");
  const std::string lidar = root_ + "/lidar/";
  // Each entry has a function that creates it and the text that must follow its path in the
  // reason. Reasons starting with a colon are system errors for links that cannot be followed: one
  // points to itself, the other to a missing name.
  const struct {
    std::string name;
    std::function<void(const std::string&)> make;
    std::string reason;
  } entries[] = {
      {"pipe_hardware.json", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       " is a pipe, not a regular file"},
      {"zero_hardware.json", [](const std::string& p) { std::filesystem::create_symlink("/dev/zero", p); },
       " is a device, not a regular file"},
      {"folder_hardware.json", [](const std::string& p) { std::filesystem::create_directory(p); },
       " is a directory, not a regular file"},
      {"loop_hardware.json", [](const std::string& p) { std::filesystem::create_symlink(p, p); },
       ": Too many levels of symbolic links"},
      {"dangling_hardware.json", [](const std::string& p) { std::filesystem::create_symlink(p + ".gone", p); },
       ": No such file or directory"},
  };
  // Opening a pipe that has no writer blocks, and /dev/zero never ends. A loader that read such
  // entries without looking at their type first would hang this test.
  for (const auto& entry : entries) entry.make(lidar + entry.name);
  orvanta::testing::LogCapture capture;
  manager()->Init(root_);
  std::vector<std::string> unreadable;
  ASSERT_EQ(manager()->GetUnreadableFiles("lidar", &unreadable), AD_STATUS_SUCCESS);
  // An equal count means that none of the rig's regular lidar files was listed by mistake. The
  // message prints the list when it differs.
  EXPECT_EQ(unreadable.size(), std::size(entries)) << ::testing::PrintToString(unreadable);
  for (const auto& entry : entries) {
    const std::string path = lidar + entry.name;
    EXPECT_NE(std::find(unreadable.begin(), unreadable.end(), path), unreadable.end()) << path;
    const std::string reason = manager()->UnreadableReason(path);
    // The path must come directly before the text, so the reason also names the entry it is about.
    // For zero_hardware.json that is the link's own path, although the kind described is that of
    // its target.
    EXPECT_NE(reason.find(path + entry.reason), std::string::npos) << reason;
    EXPECT_TRUE(capture.Contains("Cannot load sensor info " + path)) << path;
  }
  // The rig's own files still load.
  EXPECT_EQ(manager()->UnreadableReason(lidar + "lidar_a_hardware.json"), "");
  // Five bad entries in its folder must not keep lidar_a from being loaded and answered.
  StructLidarCalib calib;
  EXPECT_EQ(manager()->GetLidarInternalCalibConfig("lidar_a", &calib), AD_STATUS_SUCCESS);
}

TEST_F(ManagerTest, LookupFailuresNameWhatIsMissing) {
  WriteRig();
  // A camera intrinsic toward another target is listed but is not the camera's own.
  Write("camera/rear.json", SensorFile("camera_rear", "car_center", "camera", "intrinsic", kCameraIntrinsic));
  ASSERT_EQ(manager()->Init(root_), AD_STATUS_SUCCESS);
  orvanta::testing::LogCapture capture;
  StructCamInternalCalib intrinsic;
  // An arbitrary value that the failing query must leave as it is, checked below.
  intrinsic.img_dist_w = 77;
  EXPECT_EQ(manager()->GetCameraInternalCalibConfig("camera_rear", &intrinsic), AD_STATUS_INVALID_ARGUMENTS);
  EXPECT_TRUE(capture.Contains("[RIGCONF] Cannot find param camera intrinsic of sensor: camera_rear"));
  EXPECT_EQ(intrinsic.img_dist_w, 77u);
  std::vector<std::shared_ptr<SensorInfo>> infos;
  // The same record can be fetched when its real target is named. The camera query fails because
  // it looks for an intrinsic whose target is the camera itself.
  EXPECT_EQ(manager()->GetSensorInfoList("camera_rear", "car_center", &infos), AD_STATUS_SUCCESS);
  EXPECT_EQ(infos.size(), 1u);
  // Here the sensor is known and the target is not, so the message names the target. In the next
  // call the sensor itself is unknown and is named instead.
  EXPECT_EQ(manager()->GetSensorInfoList("camera_rear", "lidar_a", &infos), AD_STATUS_INVALID_ARGUMENTS);
  EXPECT_TRUE(capture.Contains("Cannot find information of sensor: lidar_a"));
  EXPECT_EQ(manager()->GetSensorInfoList("nobody", "lidar_a", &infos), AD_STATUS_INVALID_ARGUMENTS);
  EXPECT_TRUE(capture.Contains("Sensor: nobody not exists. "));

  // Only the stored direction of an extrinsic is answered.
  cv::Mat out = cv::Mat::ones(1, 1, CV_32FC1);
  // The rig stores lidar_a toward car_center. The reverse is not derived by inverting the matrix;
  // the query fails and names car_center, which has no extrinsics of its own.
  EXPECT_EQ(manager()->GetExternalCalibConfig("car_center", "lidar_a", &out), AD_STATUS_INVALID_ARGUMENTS);
  EXPECT_TRUE(capture.Contains("Sensor: car_center not exists. "));
  // lidar_a does have an extrinsic, but none toward lidar_b, so this time the target is the one
  // reported.
  EXPECT_EQ(manager()->GetExternalCalibConfig("lidar_a", "lidar_b", &out), AD_STATUS_INVALID_ARGUMENTS);
  EXPECT_TRUE(capture.Contains("Sensor: lidar_b not exists. "));
  // The 1 x 1 matrix still holds its 1, so failed queries do not touch the output. The lag of 7
  // below checks the same rule for the reference parameter.
  EXPECT_EQ(out.at<float>(0, 0), 1.0f);
  long lag = 7;  // NOLINT(runtime/int)
  EXPECT_EQ(manager()->GetClockLagBetweenTwoSensors("lidar_a", "lidar_b", lag), AD_STATUS_INVALID_ARGUMENTS);
  EXPECT_EQ(lag, 7);
  StructHMatrix h;
  EXPECT_EQ(manager()->GetHMatrixConfig("lidar_a", &h), AD_STATUS_INVALID_ARGUMENTS);
}

TEST_F(ManagerTest, HardwareQueriesCheckTheRecordHeld) {
  // The file says "lidar" as its device but carries a vehicle record. Loading accepts this; the
  // mismatch comes out when the record is asked for as a particular kind.
  Write("lidar/wrong_kind.json", SensorFile("lidar_v", "lidar_v", "lidar", "hardware", kVehicle));
  Write("lidar/unknown_kind.json",
        SensorFile("lidar_u", "lidar_u", "lidar", "hardware", R"({"type": "Mystery"})"));
  // The reverse mix: a lidar record under the vehicle device.
  Write("vehicle/lidar_kind.json", SensorFile("vehicle", "vehicle", "vehicle", "hardware", LidarHardware(1)));
  ::testing::internal::CaptureStdout();  // the unknown kind's notice
  ASSERT_EQ(manager()->Init(root_), AD_STATUS_SUCCESS);
  ::testing::internal::GetCapturedStdout();
  orvanta::testing::LogCapture capture;
  LidarHardwareConfig lidar;
  // A marker value, which must survive both failed queries below.
  lidar.num_lasers = 99;
  EXPECT_EQ(manager()->GetLidarHardwareInfo("lidar_v", &lidar), AD_STATUS_INVALID_ARGUMENTS);
  EXPECT_TRUE(capture.Contains("[RIGCONF] Cannot find param lidar hardware information of sensor: lidar_v"));
  // A record of an unknown kind leads to the same message as one of the wrong kind, so a caller
  // handles both alike.
  EXPECT_EQ(manager()->GetLidarHardwareInfo("lidar_u", &lidar), AD_STATUS_INVALID_ARGUMENTS);
  EXPECT_TRUE(capture.Contains("[RIGCONF] Cannot find param lidar hardware information of sensor: lidar_u"));
  EXPECT_EQ(lidar.num_lasers, 99);
  VehicleConfig vehicle;
  EXPECT_EQ(manager()->GetVehicleConfigInfo("vehicle", &vehicle), AD_STATUS_INVALID_ARGUMENTS);
  EXPECT_TRUE(capture.Contains("[RIGCONF] Cannot find param vehicle hardware information of sensor: vehicle"));
}

TEST_F(ManagerTest, ResultsShareNoMatrixDataWithTheManager) {
  WriteRig();
  ASSERT_EQ(manager()->Init(root_), AD_STATUS_SUCCESS);
  cv::Mat first;
  ASSERT_EQ(manager()->GetExternalCalibConfig("lidar_a", "car_center", &first), AD_STATUS_SUCCESS);
  // Copying a cv::Mat copies the header and shares the pixels. Had the query returned such a copy,
  // this write would change the manager's own matrix.
  first.at<float>(0, 3) = 100.0f;
  std::vector<std::shared_ptr<SensorInfo>> infos;
  ASSERT_EQ(manager()->GetSensorInfoList("lidar_a", "car_center", &infos), AD_STATUS_SUCCESS);
  // Writes through the record list, the second way to reach the data. The registry must hold its
  // matrix apart from these records too.
  AnyCast<StructExternalCalib>(infos[0]->param)->sensor_calib.at<float>(0, 3) = 200.0f;
  cv::Mat second;
  ASSERT_EQ(manager()->GetExternalCalibConfig("lidar_a", "car_center", &second), AD_STATUS_SUCCESS);
  // The value is still lidar_a's original offset of 1, not 100 or 200.
  EXPECT_EQ(second.at<float>(0, 3), 1.0f);

  StructCamInternalCalib intrinsic;
  ASSERT_EQ(manager()->GetCameraInternalCalibConfig("camera_front", &intrinsic), AD_STATUS_SUCCESS);
  intrinsic.cam_K.at<float>(0, 0) = -1.0f;
  StructHMatrix h;
  ASSERT_EQ(manager()->GetHMatrixConfig("camera_front", &h), AD_STATUS_SUCCESS);
  h.h_matrix.at<float>(0, 0) = -1.0f;
  // The struct just altered is reused on purpose: the query has to replace its matrix, and 500
  // must come back in place of -1.
  ASSERT_EQ(manager()->GetCameraInternalCalibConfig("camera_front", &intrinsic), AD_STATUS_SUCCESS);
  EXPECT_EQ(intrinsic.cam_K.at<float>(0, 0), 500.0f);
  ASSERT_EQ(manager()->GetHMatrixConfig("camera_front", &h), AD_STATUS_SUCCESS);
  EXPECT_EQ(h.h_matrix.at<float>(0, 0), 1.0f);

  // A calibration set at run time is a copy too.
  StructCamInternalCalib added;
  added.img_dist_w = 1280;
  added.cam_K = cv::Mat::eye(3, 3, CV_32FC1);
  added.cam_dist = cv::Mat::zeros(1, 4, CV_32FC1);
  orvanta::testing::LogCapture capture;
  EXPECT_EQ(manager()->SetCameraInternalCalib("camera_new", added), AD_STATUS_SUCCESS);
  EXPECT_TRUE(capture.Contains("[RIGCONF] \33[1;36mNew added camera intrinsic param: camera_new\33[0m"));
  EXPECT_TRUE(capture.Contains("New camera [camera_new] K: "));
  // Changes the caller's matrix after it was handed over. The stored one must keep the 1 from the
  // identity.
  added.cam_K.at<float>(0, 0) = 9.0f;
  ASSERT_EQ(manager()->GetCameraInternalCalibConfig("camera_new", &intrinsic), AD_STATUS_SUCCESS);
  EXPECT_EQ(intrinsic.img_dist_w, 1280u);
  EXPECT_EQ(intrinsic.cam_K.at<float>(0, 0), 1.0f);
  std::vector<std::string> names;
  manager()->GetAllSensorName(&names);
  // Setting an intrinsic makes it available to the camera query but does not register a sensor
  // name.
  EXPECT_EQ(std::find(names.begin(), names.end(), "camera_new"), names.end());
}

TEST_F(ManagerTest, ResetClearsEveryRegistry) {
  WriteRig();
  Write("can/can.json", SensorFile("can", "can", "can", "intrinsic",
                                   R"({"can_yaw_rate_scale": 2, "can_yaw_rate_offset": 0, "can_velocity_scale": 1,
                                       "can_velocity_offset": 0})"));
  // A broken file in a device folder is logged and passed over, and Init still succeeds. A broken
  // connection file, in contrast, makes Init fail.
  Write("broken/not_json.json", "{");
  {
    orvanta::testing::LogCapture capture;
    ASSERT_EQ(manager()->Init(root_), AD_STATUS_SUCCESS);
    EXPECT_TRUE(capture.Contains("[RIGCONF] Cannot load sensor info " + root_ + "/broken/not_json.json"));
  }
  StructCanCalib can;
  ASSERT_EQ(manager()->GetCanCalibConfig(&can), AD_STATUS_SUCCESS);
  EXPECT_EQ(can.can_yaw_rate_scale, 2.0);

  ResetSensorConfigManager();
  EXPECT_EQ(GetSensorConfigFolder(), "");
  StructIMUCalib imu;
  // The IMU and CAN queries name no sensor and succeed even when nothing is loaded, giving zeros.
  // Their status therefore does not tell a caller whether a calibration was present.
  ASSERT_EQ(manager()->GetIMUCalibConfig(&imu), AD_STATUS_SUCCESS);
  EXPECT_EQ(imu.gyro_bias[2], 0.0);
  // `can` still holds 2 from the first query, so reading 0 shows that the output was overwritten
  // and not just skipped.
  ASSERT_EQ(manager()->GetCanCalibConfig(&can), AD_STATUS_SUCCESS);
  EXPECT_EQ(can.can_yaw_rate_scale, 0.0);
  std::vector<std::string> names;
  manager()->GetAllSensorName(&names);
  EXPECT_TRUE(names.empty());
  StructLidarCalib calib;
  // Queries by sensor name behave differently: after a reset the name is unknown and the call
  // fails.
  EXPECT_EQ(manager()->GetLidarInternalCalibConfig("lidar_a", &calib), AD_STATUS_INVALID_ARGUMENTS);

  // Loading again holds every parameter set once.
  ASSERT_EQ(manager()->Init(root_), AD_STATUS_SUCCESS);
  std::vector<std::shared_ptr<SensorInfo>> infos;
  ASSERT_EQ(manager()->GetSensorInfoList("lidar_a", "lidar_a", &infos), AD_STATUS_SUCCESS);
  // The intrinsic and the hardware record. Four would mean that the reset had kept the records of
  // the first load.
  EXPECT_EQ(infos.size(), 2u);
}

TEST_F(ManagerTest, LaterFileOfTheSamePairWinsInTheRegistry) {
  Write("a/one.json", ExtrinsicFile("radar", "car_center", Translation(1, 0, 0), 0, "radar"));
  Write("b/two.json", ExtrinsicFile("radar", "car_center", Translation(2, 0, 0), 0, "radar"));
  ASSERT_EQ(manager()->Init(root_), AD_STATUS_SUCCESS);
  std::vector<std::shared_ptr<SensorInfo>> infos;
  ASSERT_EQ(manager()->GetSensorInfoList("radar", "car_center", &infos), AD_STATUS_SUCCESS);
  // Both records stay in the list for the pair, in contrast to the registry, which has room for
  // one. The test compares with the second list entry instead of a fixed 1 or 2, so it does not
  // depend on which folder is read first.
  ASSERT_EQ(infos.size(), 2u);
  cv::Mat out;
  ASSERT_EQ(manager()->GetExternalCalibConfig("radar", "car_center", &out), AD_STATUS_SUCCESS);
  // The registry holds the one dispatched last, that is the last one read.
  EXPECT_EQ(out.at<float>(0, 3), AnyCast<StructExternalCalib>(infos[1]->param)->sensor_calib.at<float>(0, 3));
}

// Uses plain TEST because no folder or manager is involved. The lookups go through at(), which
// throws on a missing key, so a dropped entry fails the test instead of giving an empty name.
TEST(PropertyTablesTest, Names) {
  EXPECT_EQ(property::VehicleBrandTable.at(property::LINCOLN_MKZ), "LINCOLN_MKZ");
  EXPECT_EQ(property::VehicleBrandTable.at(property::HONDA_ACCORD), "HONDA_ACCORD");
  EXPECT_EQ(property::TrafficDirTable.at(property::LEFT_HAND), "LEFT_HAND");
  EXPECT_EQ(property::TrafficDirTable.at(property::RIGHT_HAND), "RIGHT_HAND");
}

}  // namespace
}  // namespace sensorconfig
}  // namespace orvanta
