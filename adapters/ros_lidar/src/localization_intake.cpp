/*
 * Turns a navigation-state message into the odometry record and status word a localization querier
 * takes. FeedLocalization runs both conversions, which keep no state between calls, then makes one
 * update under the message's time and hands its result back.
 */
#include "localization_intake.h"

#include <cstddef>
#include <type_traits>

#include "groundwork/log.h"

namespace orvanta {
namespace ros_ad {
namespace {

constexpr const char* kTag = "LidarWrapper";

// The message's 30 values fill the record's first ten three-vectors in order.
static_assert(std::is_standard_layout<OdometryInfo>::value, "OdometryInfo is a plain record");
// Ten three-vectors take 30 doubles; the last one is the heading, which the message does not fill.
static_assert(sizeof(OdometryInfo) == 31 * sizeof(double), "OdometryInfo holds 31 doubles");

}  // namespace

LMSFStatus LocalizationStatusWord(const std::string& status) {
  LMSFStatus word;
  if (status == "GOOD") {
    word.status = 4;
  } else if (status == "CONVERGING") {
    word.status = 1;
  } else if (status == "UNSTABLE") {
    word.status = 2;
  } else if (status == "OK") {
    word.status = 3;
  } else {
    // Matching is case-sensitive, so "good" or an empty text also ends here.
    word.status = 0;
  }
  return word;
}

OdometryInfo OdometryFromNavState(const ad_localization_msgs::NavStateInfo& msg) {
  OdometryInfo odometry;  // every value 0
  double* const parts[10] = {odometry.position, odometry.vector_1,     odometry.vector_2, odometry.attitude,
                             odometry.vector_4, odometry.velocity,     odometry.vector_6, odometry.vector_7,
                             odometry.vector_8, odometry.angular_speed};
  // Value 16 goes to parts[5][1], the second velocity component; more than 30 values would index
  // past parts.
  for (std::size_t i = 0; i < msg.odometry.size(); ++i) parts[i / 3][i % 3] = msg.odometry[i];
  return odometry;
}

adStatus_t FeedLocalization(common::LocalizationQuerier<false>* querier,
                            const ad_localization_msgs::NavStateInfo& msg) {
  const OdometryInfo odometry = OdometryFromNavState(msg);
  const LMSFStatus status = LocalizationStatusWord(msg.status);
  // The status only decides this log line; a pose with any other status is still passed on.
  if (status.status == 4) {
    ORV_INFO(kTag) << "Localization info status is good! ";
  }
  ORV_DEBUG(kTag) << "Localization info timestamp " << msg.time_ns;
  // A null querier is not dereferenced: it yields the no-init error, logged below like a failed
  // update.
  const adStatus_t result =
      querier == nullptr ? AD_STATUS_NO_INIT_ERROR : querier->UpdateLocalizationInfo(msg.time_ns, odometry, status);
  if (result != AD_STATUS_SUCCESS) {
    ORV_ERROR(kTag) << "Error setting localization info.";
  }
  return result;
}

}  // namespace ros_ad
}  // namespace orvanta
