// The plain reference for the lane graph build: the same nodes, edges and
// costs made the well-known way, one map query at a time, so that the
// benchmark compares two ways of doing the same work. A node per lane, kept in
// a hash map by lane id, with its road and section asked of the map and its
// cost by the same rule (lane length by a drivable and width factor, more for
// the outer lanes of a long road's section). An edge per successor link (its
// to lane found by id among the nodes, charged the from node's cost plus the
// reference line's length, plus the rank of the link among the lane's
// alternatives by the same rules) and per neighbour lane the lane-change walk
// allows (charged from the lane's middle point and its distances to the
// road's ends), each a shared object held by both its lanes' edge lists; the
// same ERROR lines where the map misses something. Not made: the compact form
// the search walks and its landmark costs, which the build makes on top, so
// the comparison leaves the build that work more. Differences checks
// (untimed) that every node and edge agrees with a built graph.
#pragma once

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "groundwork/log.h"
#include "groundwork/math_constants.h"
#include "roadnet/hdmap.h"
#include "routing/topo_graph/topo_graph.h"

namespace orvanta {
namespace hdm {
namespace reference {

struct PlainEdge;

struct PlainNode {
  RoadPtr road;
  SectionPtr section;
  LanePtr lane;
  double cost = 0.0;
  std::vector<std::shared_ptr<const PlainEdge>> in_edges;
  std::vector<std::shared_ptr<const PlainEdge>> out_edges;
};

struct PlainEdge {
  std::shared_ptr<const PlainNode> from;
  std::shared_ptr<const PlainNode> to;
  LaneLinkPtr link;
  double cost = 0.0;
};

class PlainGraph {
 public:
  ~PlainGraph() {
    // Nodes and edges hold each other: break the cycles.
    for (auto& [id, node] : nodes_) {
      node->in_edges.clear();
      node->out_edges.clear();
    }
  }

  void Build(HDMap& map) {
    LaneList lanes;
    map.GetAllLane(&lanes);
    nodes_.reserve(lanes.size());
    std::unordered_map<const Section*, LaneList> section_lanes;
    for (const LanePtr& lane : lanes) {
      if (!lane) continue;
      auto node = std::make_shared<PlainNode>();
      node->road = map.GetRoadById(lane->GetRoadId());
      node->section = map.GetSectionById(lane->GetSectionId());
      if (!node->road || !node->section) {
        ORV_ERROR(kTag) << "lane " << lane->GetId() << " lacks its " << (node->road ? "section " : "road ")
                        << (node->road ? lane->GetSectionId() : lane->GetRoadId());
      }
      node->lane = lane;
      node->cost = NodeCost(map, *node, &section_lanes);
      const std::size_t sides = !lane->GetLeftNeighborId().empty() + !lane->GetRightNeighborId().empty();
      node->out_edges.reserve(lane->GetSuccessorLinkIds().size() + sides);
      node->in_edges.reserve(lane->GetPredecessorLinkIds().size() + sides);
      nodes_[lane->GetId()] = std::move(node);
    }
    right_hand_drive_ = map.IsRightHandDrive();
    for (const auto& [id, node] : nodes_) AddLinkEdges(map, node);
    for (const auto& [id, node] : nodes_) AddChangeEdges(map, node);
  }

  std::size_t size() const { return nodes_.size(); }

  /// How many nodes of `built` differ from this graph's in cost or in their
  /// out edges (to lane and cost, in order), or are missing here; graphs of
  /// different sizes count one more.
  std::size_t Differences(const TopoGraph& built) const {
    const auto index = built.SearchIndex();
    std::size_t differences = static_cast<std::size_t>(index->size()) == nodes_.size() ? 0 : 1;
    for (std::int32_t i = 0; i < index->size(); ++i) {
      const TopoNode& node = *index->Node(i);
      const auto plain = nodes_.find(node.lane_->GetId());
      if (plain == nodes_.end() || !SameBits(plain->second->cost, node.Cost()) ||
          plain->second->out_edges.size() != node.out_edges_.size()) {
        ++differences;
        continue;
      }
      for (std::size_t e = 0; e < node.out_edges_.size(); ++e) {
        const PlainEdge& a = *plain->second->out_edges[e];
        const TopoEdge& b = *node.out_edges_[e];
        if (a.to->lane != b.to_->lane_ || !SameBits(a.cost, b.Cost())) {
          ++differences;
          break;
        }
      }
    }
    return differences;
  }

 private:
  static constexpr char kTag[] = "ROUTING";
  using NodePtr = std::shared_ptr<PlainNode>;

  /// A successor link with its answers from the map, each asked once.
  struct Asked {
    LaneLinkPtr link;
    LanePtr to;                   // the link's to lane
    LinePtr line;                 // its reference line
    double ref_length = DBL_MAX;  // DBL_MAX without a reference line
    // Read by the ranking of straight links and U-turns only.
    std::uint64_t to_rank = 0;  // drivable rank of the to lane in its section
    bool keeps_position = false;
    double offset = 0.0;
  };

  static bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }
  static double NotNegative(double cost) { return cost >= 0.0 ? cost : 0.0; }

  static double NodeCost(HDMap& map, const PlainNode& node, std::unordered_map<const Section*, LaneList>* known) {
    const Lane& lane = *node.lane;
    const auto& widths = lane.GetWidths();
    if (widths.empty()) {
      ORV_ERROR(kTag) << "lane " << lane.GetId() << " has no widths";
    }
    const bool wide = !widths.empty() && widths.back() >= 0.2;
    double cost = lane.GetLength() * (lane.IsDrivable() && wide ? 0.5 : 100.5);
    if (node.road && node.road->GetLength() >= 200.0 && node.section) {
      auto [it, asked] = known->try_emplace(node.section.get());
      if (asked) map.GetLanesBySection(node.section, &it->second);
      std::size_t drivable = 0;
      const Lane* first = nullptr;
      const Lane* last = nullptr;
      for (const LanePtr& l : it->second) {
        if (!l || !l->IsDrivable()) continue;
        if (drivable++ == 0) first = l.get();
        last = l.get();
      }
      if (drivable >= 3 && (first == &lane || last == &lane)) cost += std::min(cost * 0.1, 4.0);
    }
    return cost >= 0.0 ? cost : 0.0;
  }

  static Asked Ask(HDMap& map, const LaneLinkPtr& link) {
    Asked asked;
    asked.link = link;
    asked.to = map.GetSuccessor(link);
    asked.line = map.GetRefLine(link);
    if (asked.line) asked.ref_length = asked.line->GetRemainLength(0);
    return asked;
  }

  static void AskRank(HDMap& map, Asked* asked) {
    if (asked->to) asked->to_rank = map.GetDrivableLaneRankOfSection(asked->to);
  }

  void AddLink(HDMap& map, const NodePtr& node, const Asked& asked, double extra) {
    const LaneLink& link = *asked.link;
    NodePtr from = node;
    if (link.GetFromLaneId() != node->lane->GetId()) {
      const auto it = nodes_.find(link.GetFromLaneId());
      from = it == nodes_.end() ? nullptr : it->second;
    }
    const auto to = nodes_.find(link.GetToLaneId());
    if (!from || to == nodes_.end()) return;
    double cost = from->cost;
    if (asked.to && asked.to->GetLaneType() == LANE_TYPE_BUS) {
      cost = DBL_MAX;
    } else {
      if (!asked.to) {
        ORV_ERROR(kTag) << "can't find " << link.GetToLaneId();
      }
      // The line under the empty id, if the map has one, is charged too.
      const LinePtr line = link.GetRefLineId().empty() ? map.GetLineById(std::string()) : asked.line;
      if (line) cost += line->GetRemainLength(0);
    }
    Add(from, to->second, asked.link, NotNegative(cost) + extra);
  }

  void AddLinkEdges(HDMap& map, const NodePtr& node) {
    LaneLinkList links;
    map.GetSuccessorLinks(node->lane, &links);
    std::vector<Asked> straight, left, right, uturn;
    for (const LaneLinkPtr& link : links) {
      if (!link) continue;
      Asked asked = Ask(map, link);
      switch (link->GetTurnLink()) {
        case TURN_LINK_RIGHT:
          right.push_back(std::move(asked));
          break;
        case TURN_LINK_LEFT:
          left.push_back(std::move(asked));
          break;
        case TURN_LINK_STRAIGHT:
          if (link->IsContinuity()) {
            AddLink(map, node, asked, 0.0);
          } else if (asked.to) {
            straight.push_back(std::move(asked));
          }
          break;
        case TURN_LINK_LEFT_AROUND:
        case TURN_LINK_RIGHT_AROUND:
          uturn.push_back(std::move(asked));
          break;
        default:
          AddLink(map, node, asked, 0.0);
          break;
      }
    }
    if (!straight.empty()) AddStraightEdges(map, node, &straight);

    // Across the oncoming traffic only the shortest turn into a drivable lane;
    // on the near side all of them, ranked by reference line.
    std::vector<Asked>& far_side = right_hand_drive_ ? right : left;
    std::vector<Asked>& near_side = right_hand_drive_ ? left : right;
    const Asked* chosen = nullptr;
    for (const Asked& asked : far_side) {
      if (!asked.to || !asked.to->IsDrivable()) continue;
      if (!chosen || asked.ref_length < chosen->ref_length) chosen = &asked;
    }
    if (chosen) AddLink(map, node, *chosen, 0.0);

    std::stable_sort(near_side.begin(), near_side.end(), [](const Asked& a, const Asked& b) {
      if (!a.line) return false;
      return !b.line || a.ref_length < b.ref_length;
    });
    for (std::size_t i = 0; i < near_side.size(); ++i) AddLink(map, node, near_side[i], static_cast<double>(i) * 15.0);

    for (Asked& asked : uturn) AskRank(map, &asked);
    // To-lane rank 1 first, rank 0 last, the rest by reference line; links
    // without one after all.
    auto band = [](const Asked& r) { return r.to_rank == 1 ? 0 : (r.to_rank == 0 ? 2 : 1); };
    std::stable_sort(uturn.begin(), uturn.end(), [&band](const Asked& a, const Asked& b) {
      const bool a_ref = static_cast<bool>(a.line);
      if (a_ref != static_cast<bool>(b.line)) return a_ref;
      if (!a_ref || band(a) != band(b)) return a_ref && band(a) < band(b);
      return band(a) == 1 && a.ref_length < b.ref_length;
    });
    for (std::size_t i = 0; i < uturn.size(); ++i) AddLink(map, node, uturn[i], static_cast<double>(i) * 15.0);
  }

  /// Straight links by whether they keep the lane's position among the
  /// straight lanes, then by the lateral offset of their to lane from the
  /// line continuing this lane (when the first link continues it within 5
  /// degrees), else by reference line.
  void AddStraightEdges(HDMap& map, const NodePtr& node, std::vector<Asked>* group) {
    bool by_offset = false;
    for (std::size_t i = 0; i < group->size(); ++i) {
      const LaneLink& link = *(*group)[i].link;
      const LanePtr from = map.GetLaneById(link.GetFromLaneId());
      const LanePtr to = map.GetLaneById(link.GetToLaneId());
      if (!from || !to) {
        ORV_ERROR(kTag) << "from_node or to_node is nullptr";
        continue;
      }
      double heading = 0.0;
      if (!EndHeading(map, from, &heading)) {
        if (i == 0) break;  // nothing to gate with: rank by reference lines
        continue;
      }
      if (i == 0 && !Continues(map, to, heading)) break;
      (*group)[i].offset = Lateral(from->GetEndPoint(), heading, to->GetBeginPoint());
      by_offset = true;
    }

    LaneList lanes;
    map.GetStraightLanesOfSection(node->section, &lanes);
    const std::uint64_t lane_count = lanes.size();
    const std::uint64_t lane_rank = map.GetStraightLaneRankOfSection(node->lane);
    for (Asked& asked : *group) {
      AskRank(map, &asked);
      if (!asked.to) continue;
      LaneList drivable;
      map.GetDrivableLanesOfSection(map.GetSectionById(asked.to->GetSectionId()), &drivable);
      const std::uint64_t n = drivable.size();
      asked.keeps_position = n > 0 && asked.to_rank * lane_count / n == lane_rank;
    }
    std::stable_sort(group->begin(), group->end(), [by_offset](const Asked& a, const Asked& b) {
      if (a.keeps_position != b.keeps_position) return a.keeps_position;
      return by_offset ? a.offset < b.offset : a.ref_length < b.ref_length;
    });
    const double first = group->front().ref_length;
    const double step = first < FLT_MAX && static_cast<float>(first) < 10.0f ? 150.0 : 15.0;
    for (std::size_t i = 0; i < group->size(); ++i) AddLink(map, node, (*group)[i], static_cast<double>(i) * step);
  }

  /// The heading at the end of the lane's centre line; false, with the
  /// ERROR line, when it has no point.
  static bool EndHeading(HDMap& map, const LanePtr& lane, double* heading) {
    const LinePtr line = map.GetCenterLaneLine(lane);
    if (!line || line->GetGeometry().empty()) {
      ORV_ERROR(kTag) << "get center line failed: " << lane->GetId();
      return false;
    }
    *heading = line->GetHeading(line->GetGeometry().size() - 1);
    return true;
  }

  /// Whether the lane starts within 5 degrees of `heading`; false, with the
  /// ERROR line, when its centre line has no point.
  static bool Continues(HDMap& map, const LanePtr& lane, double heading) {
    const LinePtr line = map.GetCenterLaneLine(lane);
    if (!line || line->GetGeometry().empty()) {
      ORV_ERROR(kTag) << "get center line failed: " << lane->GetId();
      return false;
    }
    const double turn = std::fabs(heading - line->GetHeading(0));
    return !((turn > kPi ? kTwoPi - turn : turn) > 0.08726646259971647);  // NaN passes
  }

  /// Distance of `point` from the line through `origin` along `heading`.
  static double Lateral(const PointENU_t& origin, double heading, const PointENU_t& point) {
    return std::fabs((point.y - origin.y) * std::cos(heading) - (point.x - origin.x) * std::sin(heading));
  }

  /// A change to each side whose neighbour record allows it and where more
  /// than 30 m lie ahead over this lane and its first successors that keep
  /// allowing it; both changes cost the same, from the lane's middle point.
  void AddChangeEdges(HDMap& map, const NodePtr& node) {
    const Lane& lane = *node->lane;
    bool walking[2] = {lane.GetLeftNeighbor().change && lane.GetLeftNeighbor().forward,
                       lane.GetRightNeighbor().change && lane.GetRightNeighbor().forward};
    double runs[2] = {0.0, 0.0};
    double run = 0.0;
    LanePtr current = node->lane;
    LaneList successors;
    for (int step = 0; step < 1000 && (walking[0] || walking[1]); ++step) {
      map.GetSuccessors(current, &successors);
      run += current->GetLength();
      if (successors.empty() || !successors.front()) break;
      current = successors.front();
      for (int side = 0; side < 2; ++side) {
        const bool can = side == 0 ? current->LeftNeighborCanChange() : current->RightNeighborCanChange();
        if (walking[side] && (!can || run >= 30.0)) {
          runs[side] = run;
          walking[side] = false;
        }
      }
    }
    double cost = 0.0;
    bool from_middle = false;  // the cost is known and came from the middle point
    const std::string* ids[2] = {&lane.GetLeftNeighborId(), &lane.GetRightNeighborId()};
    for (int side = 0; side < 2; ++side) {
      if (!((walking[side] ? run : runs[side]) > 30.0)) continue;
      const auto to = nodes_.find(*ids[side]);
      if (to == nodes_.end()) continue;
      if (!from_middle) cost = ChangeCost(map, *node, &from_middle);
      Add(node, to->second, nullptr, cost);
    }
  }

  static double ChangeCost(HDMap& map, const PlainNode& node, bool* from_middle) {
    const double base = node.road && node.road->GetLength() >= 200.0 ? 1.0 : 3.0;
    const LinePtr line = map.GetCenterLaneLine(node.lane);
    std::vector<PointENU_t> copied;
    if (!line) map.GetCenterLaneLineGeo(node.lane, &copied);  // reports the missing line
    const std::vector<PointENU_t>& points = line ? line->GetGeometry() : copied;
    double ratio = 1.0;
    if (points.empty()) {
      ORV_ERROR(kTag) << "lane " << node.lane->GetId() << " has no center line point; lane change charged as at mid road";
    } else {
      const PointENU_t& mid = points[points.size() / 2];
      ratio = map.Dis2RoadBegin(mid, node.lane) / (map.Dis2RoadEnd(mid, node.lane) + 1e-6);
      *from_middle = true;
    }
    const double sum = base + ratio;
    if (!(sum >= 0.0)) return 0.0;
    if (sum >= FLT_MAX) return DBL_MAX;
    const float cost = static_cast<float>(sum) * 6.0f;
    return std::isinf(cost) ? DBL_MAX : static_cast<double>(cost);
  }

  static void Add(const NodePtr& from, const NodePtr& to, LaneLinkPtr link, double cost) {
    auto edge = std::make_shared<PlainEdge>();
    edge->from = from;
    edge->to = to;
    edge->link = std::move(link);
    edge->cost = cost;
    from->out_edges.push_back(edge);
    to->in_edges.push_back(std::move(edge));
  }

  std::unordered_map<std::string, NodePtr> nodes_;
  bool right_hand_drive_ = true;
};

}  // namespace reference
}  // namespace hdm
}  // namespace orvanta
