// The reference for the section index: a Boost.Geometry R-tree (bulk loaded
// by its packing constructor) over the same section boxes, holding each
// section's position, with the same exact shape tests as the store:
//   - current lane: the sections whose box holds the point, the first whose
//     polygon holds it (distance exactly 0), then the nearest of its lanes
//     (strictly nearer replaces, so the first of equals stays);
//   - range lanes: the sections whose box meets the square around the point,
//     kept when their polygon distance is at most the radius (the box settling
//     it first where it can, as the KD-tree does: ShapeSurelyBeyond,
//     ShapeSurelyWithin), each section's lanes in lane-id order.
// Lanes are found through a per-section list built with the index, and the
// candidate buffer is reused, so neither side looks anything up by id or
// allocates per query.
#pragma once

#include <boost/geometry.hpp>
#include <boost/geometry/index/rtree.hpp>

#include <cstdint>
#include <iterator>
#include <limits>
#include <utility>
#include <vector>

#include "box_kdtree.h"
#include "roadnet/map_elements.h"
#include "roadnet/routing_map/lane.h"
#include "roadnet/routing_map/section.h"

namespace orvanta {
namespace hdm {
namespace reference {

namespace bg = boost::geometry;
namespace bgi = boost::geometry::index;

using RPoint = bg::model::point<double, 2, bg::cs::cartesian>;
using RBox = bg::model::box<RPoint>;
using RValue = std::pair<RBox, std::uint32_t>;
using RTree = bgi::rtree<RValue, bgi::rstar<16>>;

/// The R-tree over the boxes of `sections`, bulk loaded.
inline RTree BuildSectionRTree(const SectionList& sections) {
  std::vector<RValue> values;
  values.reserve(sections.size());
  for (std::size_t i = 0; i < sections.size(); ++i) {
    const auto& shape = sections[i]->GetPoly2d();
    values.emplace_back(RBox(RPoint(shape.min_x(), shape.min_y()), RPoint(shape.max_x(), shape.max_y())),
                        static_cast<std::uint32_t>(i));
  }
  return RTree(values.begin(), values.end());
}

class SectionRTreeIndex {
 public:
  /// `lanes` finds a lane by id (used here, at build time, only).
  template <class LaneById>
  SectionRTreeIndex(SectionList sections, LaneById lanes) : sections_(std::move(sections)) {
    tree_ = BuildSectionRTree(sections_);
    lane_begin_.reserve(sections_.size() + 1);
    for (const auto& section : sections_) {
      lane_begin_.push_back(static_cast<std::uint32_t>(lanes_.size()));
      for (const auto& id : section->GetLaneIds()) lanes_.push_back(lanes(id));
    }
    lane_begin_.push_back(static_cast<std::uint32_t>(lanes_.size()));
  }

  /// The current lane of the point, empty when it lies in no section.
  LanePtr CurrentLane(const PointENU_t& point) const {
    const Vec2d p(point.x, point.y);
    candidates_.clear();
    tree_.query(bgi::intersects(RPoint(point.x, point.y)), std::back_inserter(candidates_));
    for (const RValue& candidate : candidates_) {
      const std::uint32_t s = candidate.second;
      if (sections_[s]->GetPoly2d().DistanceTo(p) != 0.0) continue;
      const LanePtr* best_lane = nullptr;
      double best = std::numeric_limits<double>::max();
      for (std::uint32_t k = lane_begin_[s]; k < lane_begin_[s + 1]; ++k) {
        if (!lanes_[k]) return nullptr;
        const double d = lanes_[k]->GetPoly2d().DistanceTo(p);
        if (d < best) {
          best = d;
          best_lane = &lanes_[k];
        }
      }
      return best_lane != nullptr ? *best_lane : nullptr;
    }
    return nullptr;
  }

  /// Replaces `output` with the lanes of the sections within `radius`.
  void RangeLanes(const PointENU_t& point, double radius, LaneList* output) const {
    const Vec2d p(point.x, point.y);
    output->clear();
    candidates_.clear();
    const RBox query(RPoint(point.x - radius, point.y - radius), RPoint(point.x + radius, point.y + radius));
    tree_.query(bgi::intersects(query), std::back_inserter(candidates_));
    for (const RValue& candidate : candidates_) {
      const std::uint32_t s = candidate.second;
      const RBox& b = candidate.first;
      const PlaneBox box{b.min_corner().get<0>(), b.max_corner().get<0>(), b.min_corner().get<1>(),
                         b.max_corner().get<1>()};
      if (ShapeSurelyBeyond(box, p, radius)) continue;
      const auto& shape = sections_[s]->GetPoly2d();
      if (!(shape.point_count() > 0 && ShapeSurelyWithin(box, p, radius)) && shape.DistanceTo(p) > radius) continue;
      for (std::uint32_t k = lane_begin_[s]; k < lane_begin_[s + 1]; ++k) {
        if (lanes_[k]) output->push_back(lanes_[k]);
      }
    }
  }

 private:
  SectionList sections_;
  RTree tree_;
  std::vector<LanePtr> lanes_;
  std::vector<std::uint32_t> lane_begin_;
  // Reused by every query of the (single-threaded) benchmark.
  mutable std::vector<RValue> candidates_;
};

}  // namespace reference
}  // namespace hdm
}  // namespace orvanta
