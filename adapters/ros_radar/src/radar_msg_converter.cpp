/*
 * Copies lists of decoded radar objects into ROS messages, with one function for each of two
 * sensor kinds. Both walk the list in order, skip null entries, view each remaining entry as its
 * sensor's concrete type and append one message object. They append without clearing, so a message
 * that is reused keeps its earlier objects. A null list or null message makes the call do nothing.
 * Message fields outside object_list are left to the caller.
 */
#include "radar_msg_converter.h"

#include <cstdint>

namespace orvanta {
namespace ros_ad {

void ContinentalX08MSGConverter(const std::unique_ptr<RawRadarObjectList>& list, ad_sensor_msgs::RadarConti* msg) {
  if (!list || msg == nullptr) return;
  for (const auto& entry : list->radar_objects_list) {
    if (!entry) continue;
    // The cast is not checked at run time, so the list must hold objects of exactly this sensor's
    // type.
    const auto* o = static_cast<const ContinentalX08ObjectSupplement*>(entry->getThisPtr());
    ad_sensor_msgs::RadarContiObject e;
    e.recv_time_ns = o->recv_time_ns;
    // The field has eight bits, so an id arrives unchanged only within 0 to 255; the same holds
    // for the enum codes below.
    e.track_id = static_cast<std::uint8_t>(o->track_id);
    e.distance_long = o->distance_long;
    e.distance_lat = o->distance_lat;
    e.velocity_long = o->velocity_long;
    e.velocity_lat = o->velocity_lat;
    e.RCS = o->rcs;
    e.dynamic_prop_enum = static_cast<std::uint8_t>(o->dynamic_prop);
    // Each object says which of its messages came; the values of one that
    // did not are zeros, not measurements.
    e.quality_vaild = o->quality_valid;
    e.distance_long_rms = static_cast<float>(o->distance_long_rms);
    e.distance_lat_rms = static_cast<float>(o->distance_lat_rms);
    e.velocity_long_rms = static_cast<float>(o->velocity_long_rms);
    e.velocity_lat_rms = static_cast<float>(o->velocity_lat_rms);
    e.accel_long_rms = static_cast<float>(o->accel_long_rms);
    e.accel_lat_rms = static_cast<float>(o->accel_lat_rms);
    e.orientation_rms = static_cast<float>(o->orientation_rms);
    e.prob_of_exist = static_cast<float>(o->prob_of_exist);
    e.measurement_state_enum = static_cast<std::uint8_t>(o->measurement_state);
    // Carried separately from the quality flag, since either message can arrive without the other;
    // a consumer has to test both.
    e.extend_vaild = o->extended_valid;
    e.accel_long = o->accel_long;
    e.accel_lat = o->accel_lat;
    e.orientation = o->orientation;
    e.length = o->length;
    e.width = o->width;
    e.object_type_enum = static_cast<std::uint8_t>(o->object_type);
    msg->object_list.push_back(e);
  }
}

void DelphiESRMSGConverter(const std::unique_ptr<RawRadarObjectList>& list, ad_sensor_msgs::RadarEsr* msg) {
  if (!list || msg == nullptr) return;
  // Skipped entries leave no gap, so an index in the message need not match the index in the list;
  // objects are identified by track_id.
  for (const auto& entry : list->radar_objects_list) {
    if (!entry) continue;
    const auto* t = static_cast<const DelphiESRObjectSupplement*>(entry->getThisPtr());
    ad_sensor_msgs::RadarEsrObject e;
    e.recv_time_ns = t->recv_time_ns;
    e.object_vaild = false;
    e.track_id = t->track_id;
    e.track_lat_rate = t->track_lat_rate;
    e.track_group_changed = t->track_group_changed;
    e.track_status = t->track_status;
    e.track_angle = t->track_angle;
    e.track_range = t->track_range;
    e.track_bridge_object = t->track_bridge_object;
    e.track_rolling_count = t->track_rolling_count;
    e.track_width = t->track_width;
    e.track_range_accel = t->track_range_accel;
    e.track_med_range_mode = t->track_med_range_mode;
    e.track_range_rate = t->track_range_rate;
    e.movable_fast = t->moving;
    e.movable_slow = t->moving;
    e.moving = t->moving;
    e.power = 0;
    msg->object_list.push_back(e);
  }
}

}  // namespace ros_ad
}  // namespace orvanta
