// The lane topology graph in the compact form the route search walks: nodes
// numbered 0 .. size()-1, each with its outgoing arcs (target number, stored
// edge cost, U-turn flag, whether the move stays in the section), its middle
// point, its section's key and length; everything the search needs per
// expansion without a map query, a string or a hash lookup. Also two lower
// bounds of the cost between two nodes, for the search's estimate: the
// straight distance of their middle points times the least cost per metre of
// any move, and the landmark bound from the cheapest costs to and from a few
// landmark nodes (both explained in topo_search_index.cpp). Both only hold
// while node and edge costs stay as they were made (a search's blacklist
// aside, which only raises costs).
//
// Made by TopoGraph (topo_graph.h) once per build from its nodes and their
// out_edges_, and afresh when edges are added to a built graph. It copies the
// edge costs (fixed once an edge is made) but not the node costs: those are
// read from the nodes. Edges put into a node's out_edges_ directly, not
// through the graph, are not seen.
//
// Immutable once made; any number of searches may read it at once. The scratch
// pool is the only shared mutable part and has its own lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "groundwork/geo_types.h"
#include "routing/topo_graph/topo_node.h"

namespace orvanta {
namespace hdm {

class TopoSearchIndex {
 public:
  static constexpr std::int32_t kNone = -1;

  /// One move out of a node: the edge's cost as stored; the cost of the
  /// entered lane is added by the search when `same_section` is false.
  struct Arc {
    double cost;
    std::int32_t to;
    bool uturn;         // the edge's lane link is a U-turn (left or right around)
    bool same_section;  // a lane change: both ends in the same road and section
  };

  /// `nodes`: the graph's nodes, each lane id once; the order gives the
  /// numbers.
  explicit TopoSearchIndex(std::vector<TopoNodePtr> nodes);
  /// The centre line of a node's lane as the caller already found it in the
  /// map, null when it did not (the node is then asked, which reports a miss).
  using KnownCentreLine = std::function<const Line*(const TopoNode& node)>;
  /// The same, with the middle points taken from the known centre lines.
  TopoSearchIndex(std::vector<TopoNodePtr> nodes, const KnownCentreLine& centre_line);
  TopoSearchIndex(const TopoSearchIndex&) = delete;
  TopoSearchIndex& operator=(const TopoSearchIndex&) = delete;

  std::int32_t size() const { return static_cast<std::int32_t>(nodes_.size()); }
  /// The number of the node of that lane id, kNone when the graph has none.
  std::int32_t Find(std::string_view lane_id) const;
  const TopoNodePtr& Node(std::int32_t i) const { return nodes_[static_cast<std::size_t>(i)]; }
  const Arc* ArcsBegin(std::int32_t i) const { return arcs_.data() + arc_begin_[static_cast<std::size_t>(i)]; }
  const Arc* ArcsEnd(std::int32_t i) const { return arcs_.data() + arc_begin_[static_cast<std::size_t>(i) + 1]; }
  /// Equal for nodes of the same road id and section id (a missing road or
  /// section counts as the empty id).
  std::int32_t SectionKey(std::int32_t i) const { return section_key_[static_cast<std::size_t>(i)]; }
  /// The key a node outside the graph would have: kNone when no graph node
  /// lies in its road and section.
  std::int32_t SectionKeyOf(const TopoNode& node) const;
  /// Length of the node's section, 0 without a section.
  double SectionLength(std::int32_t i) const { return section_length_[static_cast<std::size_t>(i)]; }
  /// The node's ParticularPoint(0.5); false when its lane has no centre-line
  /// point (the search then asks the node, which logs the failure).
  bool HasMiddle(std::int32_t i) const { return has_middle_[static_cast<std::size_t>(i)] != 0; }
  const PointENU_t& Middle(std::int32_t i) const { return middle_[static_cast<std::size_t>(i)]; }

  /// A lower bound of the cost of every path between two nodes whose middle
  /// points lie `distance` metres apart.
  double DistanceBound(double distance) const {
    const double bound = cost_per_metre_ * distance;
    return bound >= 0.0 ? bound : 0.0;  // NaN coordinates must not break a heap's order
  }
  double CostPerMetre() const { return cost_per_metre_; }
  /// A lower bound of the cost of every path from node `from` to node `to`
  /// taken from the landmarks' costs; 0 when none applies.
  double LandmarkBound(std::int32_t from, std::int32_t to) const;
  std::size_t LandmarkCount() const { return landmarks_; }

  /// Per-search tables of the size of the graph, kept for reuse so that a
  /// search neither allocates nor clears them: a label is valid only while its
  /// stamp equals the table's.
  struct Scratch {
    struct Label {
      double cost;             // cheapest known cost from the start
      double estimate;         // lower bound of the rest, taken once per search
      std::int32_t previous;   // node the cost was reached from; kNone for the start
      std::uint32_t stamp;     // the search that wrote the label
      bool expanded;           // the edges were examined with this cost already
    };
    struct Entry {  // open-list entry
      double priority;
      double estimate;
      std::int32_t node;
    };
    std::vector<Label> labels;
    std::vector<Entry> open;
    std::uint32_t stamp = 0;
  };
  /// A scratch with at least size() + extra labels, all invalid.
  std::unique_ptr<Scratch> TakeScratch(std::size_t extra) const;
  void ReturnScratch(std::unique_ptr<Scratch> scratch) const;

 private:
  std::vector<TopoNodePtr> nodes_;
  /// Find's table: open addressing over a power-of-two number of slots, each
  /// a node number or kNone, placed by the hash of the node's lane id; the
  /// first node of a lane id holds it.
  std::vector<std::int32_t> lane_slots_;
  /// SectionKeyOf's table, the same kind: the first node of each road and
  /// section id pair, placed by the hash of both ids.
  std::vector<std::int32_t> section_slots_;
  std::vector<std::uint32_t> arc_begin_;  // size() + 1 offsets into arcs_
  std::vector<Arc> arcs_;
  std::vector<std::int32_t> section_key_;
  std::vector<double> section_length_;
  std::vector<PointENU_t> middle_;
  std::vector<std::uint8_t> has_middle_;
  double cost_per_metre_ = 0.0;
  /// Per node, for each landmark: the cheapest cost from the landmark to the
  /// node, then from the node to the landmark; +infinity when there is no way.
  std::size_t landmarks_ = 0;
  std::vector<double> landmark_costs_;  // [node][landmark][0 from, 1 to]

  /// The slot of lane_slots_ holding the node of that lane id, or the free
  /// slot where it would go.
  std::size_t LaneSlot(std::string_view lane_id) const;
  /// The slot of section_slots_ for the node's road and section ids.
  std::size_t SectionSlot(const TopoNode& node) const;
  /// `charged`: per arc of arcs_, its cost plus, for a move into another
  /// section, the entered lane's cost (what the search charges without a
  /// blacklist).
  void ChooseLandmarks(const std::vector<double>& charged);

  mutable std::mutex scratch_mutex_;
  mutable std::vector<std::unique_ptr<Scratch>> scratch_;
};

}  // namespace hdm
}  // namespace orvanta
