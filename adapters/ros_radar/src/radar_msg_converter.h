// Conversion of one radar cycle's object list into the radar node's messages.
// Both converters append one element per non-empty entry of the list, in list
// order, to the message's `object_list`, and touch nothing else: the header
// and the other top-level fields are the caller's. They never clear the
// message. An empty list pointer or an empty list leaves it unchanged.
//
// The entries are read as the model's object record without a type test: a
// Continental X08 list holds only ContinentalX08ObjectSupplement records and
// a Delphi ESR list only DelphiESRObjectSupplement records (the parsers'
// contract with this node).
#pragma once

#include <memory>

#include <ad_sensor_msgs/RadarConti.h>
#include <ad_sensor_msgs/RadarEsr.h>

#include "devhub/parser/radar/radar_objects.h"
#include "devhub/parser/radar/radar_types.h"

namespace orvanta {
namespace ros_ad {

/// One RadarContiObject per entry; `cluster_list` stays as it is. The rms
/// and existence values are the radar's raw codes as floats; `quality_vaild`
/// and `extend_vaild` say whether the object's quality and extended messages
/// came (the values of one that did not are zeros).
void ContinentalX08MSGConverter(const std::unique_ptr<RawRadarObjectList>& list, ad_sensor_msgs::RadarConti* msg);

/// One RadarEsrObject per entry: `object_vaild` false, the three motion
/// fields all the track's one motion flag, `power` 0.
void DelphiESRMSGConverter(const std::unique_ptr<RawRadarObjectList>& list, ad_sensor_msgs::RadarEsr* msg);

}  // namespace ros_ad
}  // namespace orvanta
