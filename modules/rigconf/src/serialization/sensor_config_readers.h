// JSON readers of the configuration records, for the cereal JSON input
// archive. Each is called with the archive inside the record's object and
// throws (cereal::Exception or a rapidjson assertion) on a missing member or a
// value of the wrong kind; CerealMethod<T>::LoadJSON catches that and fails
// the file.
#pragma once

// Before anything else that includes rapidjson.
#include "groundwork/config_utils/base/configuration_reader.h"
#include "groundwork/config_utils/base/matrix_reader.h"
#include "serialization/sensor_config_serialize.h"

namespace orvanta {

void load(cereal::JSONInputArchive& archive, LaserCorrection& correction);
void load(cereal::JSONInputArchive& archive, RsLidarAdditionalConfig& config);
void load(cereal::JSONInputArchive& archive, LidarHardwareConfig& config);
void load(cereal::JSONInputArchive& archive, CameraFrameSkip& skip);
void load(cereal::JSONInputArchive& archive, IMX290Attr& attr);
void load(cereal::JSONInputArchive& archive, IMXCustomAttr& attr);
void load(cereal::JSONInputArchive& archive, NvdwAttr& attr);
void load(cereal::JSONInputArchive& archive, CameraPylonId& id);
void load(cereal::JSONInputArchive& archive, CameraPylonAttr& attr);
void load(cereal::JSONInputArchive& archive, CameraZMQAttrEach& camera);
void load(cereal::JSONInputArchive& archive, CameraZMQAttr& attr);
void load(cereal::JSONInputArchive& archive, IPCCameraAttr& attr);
void load(cereal::JSONInputArchive& archive, VirtualAttr& attr);
void load(cereal::JSONInputArchive& archive, VirtualAttrs& attrs);
void load(cereal::JSONInputArchive& archive, VehicleConfig::Wheel& wheel);
void load(cereal::JSONInputArchive& archive, VehicleConfig& config);
void load(cereal::JSONInputArchive& archive, CameraControl::Specification& entry);
void load(cereal::JSONInputArchive& archive, CameraControl& control);

namespace sensorconfig {

void load(cereal::JSONInputArchive& archive, SensorInfo& info);
void load(cereal::JSONInputArchive& archive, StructCamInternalCalib& calib);
void load(cereal::JSONInputArchive& archive, StructExternalCalib& calib);
void load(cereal::JSONInputArchive& archive, StructCamHomography& homography);
void load(cereal::JSONInputArchive& archive, StructHMatrix& matrix);
void load(cereal::JSONInputArchive& archive, StructCanCalib& calib);
void load(cereal::JSONInputArchive& archive, StructGnssCalib& calib);
void load(cereal::JSONInputArchive& archive, StructIMUCalib& calib);
void load(cereal::JSONInputArchive& archive, StructOdometerCalib& calib);
void load(cereal::JSONInputArchive& archive, StructDualantCalib& calib);
void load(cereal::JSONInputArchive& archive, StructLidarCalib& calib);
void load(cereal::JSONInputArchive& archive, StructHardwareInfo& info);

/// Device and parameter kind of a keyword, compared by StrHash.
SensorDeviceType DeviceTypeFromKeyword(const std::string& keyword);
SensorParamType ParamTypeFromKeyword(const std::string& keyword);

}  // namespace sensorconfig
}  // namespace orvanta
