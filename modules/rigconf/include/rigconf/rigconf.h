// The sensor configuration library's entry points.
#pragma once

#include <string>

#include "serialization/sensor_config_serialize.h"

namespace orvanta {
namespace sensorconfig {

/// Fills `*control` from the camera control file at `path` or, when `path` is
/// empty, from the file named by the environment variable
/// CAMERA_CONTROL_CONFIG (a variable set to an empty text counts as set).
/// 0 when the file was read, -1 otherwise. Independent of the configuration
/// manager.
int SpecifyCameraControlConfigFile(CameraControl* control, const std::string& path);

}  // namespace sensorconfig
}  // namespace orvanta
