// Localization intake of the lidar node: each ad_localization_msgs/NavStateInfo
// becomes one pose of a localization querier's window, from which the lidar
// pipeline takes the per-packet poses of motion compensation.
//
// Threading: called on the node's main thread; the querier serialises the
// write against its readers with its own lock.
#pragma once

#include <cstdint>
#include <string>

#include <ad_localization_msgs/NavStateInfo.h>

#include "common/service_querier/localization_querier.h"
#include "common/service_querier/localization_types.h"
#include "groundwork/status.h"

namespace orvanta {
namespace ros_ad {

/// The status word of a localization status text, compared exactly:
/// "GOOD" 4, "CONVERGING" 1, "UNSTABLE" 2, "OK" 3, anything else 0.
LMSFStatus LocalizationStatusWord(const std::string& status);

/// The querier's odometry record: the message's 30 values in order, the
/// 31st (heading) 0.
OdometryInfo OdometryFromNavState(const ad_localization_msgs::NavStateInfo& msg);

/// Writes `msg` into `querier` under its `time_ns` (a time the querier
/// already holds is ignored by the querier). Logs "GOOD" at INFO, the stamp
/// at DEBUG and a failed update at ERROR; returns the querier's status.
adStatus_t FeedLocalization(common::LocalizationQuerier<false>* querier, const ad_localization_msgs::NavStateInfo& msg);

}  // namespace ros_ad
}  // namespace orvanta
