// Log forms and the range query shared by the two map stores.
#pragma once

#include <memory>
#include <vector>

#include "box_kdtree.h"
#include "groundwork/geo_types.h"
#include "groundwork/log.h"
#include "roadnet/map_status.h"

// The null-pointer line: "<file>:<line> null pointer" at ERROR, no tag.
#define HDMAP_LOG_NULL_POINTER() \
  ::orvanta::LogManager::Instance()->ERROR("{}:{} {}", ORV_LOG_FILE, __LINE__, "null pointer")

namespace orvanta {
namespace hdm {

/// Elements of `index` whose boxes lie within `radius` of `point`:
/// MAP_INVALID_INPUT for a null output, MAP_NOT_INITIALIZED before the store
/// was loaded, MAP_OK otherwise (an empty index
/// answers an empty list and writes "root is nullptr" to the file log).
template <class T>
int RangeQuery(const std::unique_ptr<BoxKDTreeIndex<T>>& index, const PointENU_t& point, double radius,
               std::vector<std::shared_ptr<const T>>* output) {
  if (output == nullptr) {
    HDMAP_LOG_NULL_POINTER();
    return MAP_INVALID_INPUT;
  }
  if (!index) {
    ORV_WARN("HDMAP") << "hdmap is not initialized";
    return MAP_NOT_INITIALIZED;
  }
  output->clear();
  if (!index->root) {
    ORV_FILE_DEBUG("HDMAP") << "root is nullptr";
    return MAP_OK;
  }
  index->root->GetObjectsInternal(Vec2d(point.x, point.y), radius, output);
  return MAP_OK;
}

}  // namespace hdm
}  // namespace orvanta
