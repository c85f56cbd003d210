// Log forms and the range query shared by the two map stores.
#pragma once

#include <memory>
#include <vector>

#include "box_kdtree.h"
#include "groundwork/geo_types.h"
#include "groundwork/log.h"

// The null-pointer line: "<file>:<line> null pointer" at ERROR, no tag.
#define HDMAP_LOG_NULL_POINTER() \
  ::orvanta::LogManager::Instance()->ERROR("{}:{} {}", ORV_LOG_FILE, __LINE__, "null pointer")

namespace orvanta {
namespace hdm {

/// Elements of `index` whose boxes lie within `radius` of `point`: 3 for a
/// null output, 7 before the store was loaded, 0 otherwise (an empty index
/// answers an empty list and writes "root is nullptr" to the file log).
template <class T>
int RangeQuery(const std::unique_ptr<BoxKDTreeIndex<T>>& index, const PointENU_t& point, double radius,
               std::vector<std::shared_ptr<const T>>* output) {
  if (output == nullptr) {
    HDMAP_LOG_NULL_POINTER();
    return 3;
  }
  if (!index) {
    ORV_WARN("HDMAP") << "hdmap is not initialized";
    return 7;
  }
  output->clear();
  if (!index->root) {
    ORV_FILE_DEBUG("HDMAP") << "root is nullptr";
    return 0;
  }
  index->root->GetObjectsInternal(Vec2d(point.x, point.y), radius, output);
  return 0;
}

}  // namespace hdm
}  // namespace orvanta
