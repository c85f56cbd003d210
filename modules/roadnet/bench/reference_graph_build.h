// The plain reference for the lane graph build: the same nodes and edges made
// the well-known way, one map query at a time. A node per lane, kept in a hash
// map by lane id and charged length x 0.5; an edge per successor link (looked
// up through the map, its to lane found by id among the nodes, charged the
// from node's cost plus the reference line's length) and per neighbour lane
// (by id), each a shared object held by both its lanes' edge lists. No link
// ranking, no lane-change walk, no compact form: how the bare work of this
// node and edge model grows with the map on the machine at hand, and a
// yardstick for the build's time.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "roadnet/hdmap.h"

namespace orvanta {
namespace hdm {
namespace reference {

struct PlainEdge;

struct PlainNode {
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
    for (const LanePtr& lane : lanes) {
      auto node = std::make_shared<PlainNode>();
      node->lane = lane;
      node->cost = lane->GetLength() * 0.5;
      nodes_[lane->GetId()] = std::move(node);
    }
    LaneLinkList links;
    for (const auto& [id, node] : nodes_) {
      links.clear();  // the map appends
      map.GetSuccessorLinks(node->lane, &links);
      for (const LaneLinkPtr& link : links) {
        const auto to = nodes_.find(link->GetToLaneId());
        if (to == nodes_.end()) continue;
        const LinePtr line = map.GetRefLine(link);
        Add(node, to->second, link, node->cost + (line ? line->GetRemainLength(0) : 0.0));
      }
      for (const std::string* side : {&node->lane->GetLeftNeighborId(), &node->lane->GetRightNeighborId()}) {
        if (side->empty()) continue;
        const auto to = nodes_.find(*side);
        if (to != nodes_.end()) Add(node, to->second, nullptr, 6.0);
      }
    }
  }

  std::size_t size() const { return nodes_.size(); }

 private:
  static void Add(const std::shared_ptr<PlainNode>& from, const std::shared_ptr<PlainNode>& to, LaneLinkPtr link,
                  double cost) {
    auto edge = std::make_shared<PlainEdge>();
    edge->from = from;
    edge->to = to;
    edge->link = std::move(link);
    edge->cost = cost;
    from->out_edges.push_back(edge);
    to->in_edges.push_back(std::move(edge));
  }

  std::unordered_map<std::string, std::shared_ptr<PlainNode>> nodes_;
};

}  // namespace reference
}  // namespace hdm
}  // namespace orvanta
