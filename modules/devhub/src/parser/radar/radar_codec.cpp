#include "parser/radar/radar_codec.h"

#include "groundwork/log.h"

namespace orvanta {
namespace sensor {
namespace radar {

bool CycleList::Append(std::unique_ptr<RawRadarObject> record) {
  if (!list_) list_ = std::make_unique<RawRadarObjectList>();
  return AppendToExisting(std::move(record));
}

bool CycleList::AppendToExisting(std::unique_ptr<RawRadarObject> record) {
  if (!list_) return false;
  if (list_->radar_objects_list.size() >= max_records_) {
    ORV_WARN_EVERY_SEC(tag_, 1) << "radar cycle already holds " << max_records_
                                << " records without an end of cycle, record dropped";
    return false;
  }
  list_->radar_objects_list.push_back(std::move(record));
  return true;
}

}  // namespace radar
}  // namespace sensor
}  // namespace orvanta
