// The lane topology graph: the search space of lane-level routing. One node
// per lane of the process-wide map (HDMapUtil::GetInstance) and one edge per
// allowed move: along a lane link, or a lane change to a neighbour lane.
//
//   auto graph = std::make_shared<TopoGraph>();
//   graph->BuildTopoGraph();            // after the map is loaded
//   auto node = graph->GetNode("lane_7");
//
// The graph reads the map only through the process-wide map: a build first
// looks every lane's elements up in one pass under the map's mutex
// (HDMap::ReadEngine), then asks the rest one locked query at a time; it holds
// no lock of its own. Build it while no search runs; afterwards it is only read (a search keeps its
// blacklist in its own scratch). Nodes and edges refer to each
// other through shared handles; the graph breaks those cycles when it is
// destroyed or rebuilt, so node handles kept beyond that have no edges.
//
// The search walks the graph's compact form (topo_search_index.h), made at the
// end of BuildTopoGraph and again, on the next search, after edges were added
// to a built graph.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "roadnet/map_elements.h"
#include "routing/topo_graph/topo_edge.h"
#include "routing/topo_graph/topo_node.h"
#include "routing/topo_graph/topo_search_index.h"

namespace orvanta {
namespace hdm {

class TopoBuildCache;

class TopoGraph {
 public:
  TopoGraph() = default;
  ~TopoGraph();
  TopoGraph(const TopoGraph&) = delete;
  TopoGraph& operator=(const TopoGraph&) = delete;

  /// Makes a node for every lane of the map, then the lane-link edges of every
  /// node, then the lane-change edges. Drops the previous graph first.
  /// Always 0.
  int BuildTopoGraph();

  /// Empty when absent.
  TopoNodePtr GetNode(const std::string& lane_id) const;
  TopoEdgePtr GetEdge(const std::string& edge_id) const;
  /// The edge stored under from lane id, "->", to lane id.
  TopoEdgePtr GetEdge(const std::string& from_lane_id, const std::string& to_lane_id) const;

  /// The lane-link edges out of the node, ranked: of straight links the one
  /// that keeps the lane position first, of the turns on the far side only
  /// the one with the shortest reference line, the near-side turns and the
  /// U-turns in order, each later one charged a step more.
  void SetLaneLinkEdges(const TopoNodePtr& node);
  /// Adds one lane-link edge charged `extra` on top of its cost; nothing when
  /// the link is empty or a lane has no node.
  void SetLaneLinkEdge(const LaneLinkPtr& link, double extra);
  /// Adds the node's lane-change edges to the neighbour lanes that
  /// ChangeToLeft / ChangeToRight allow.
  void SetChangeLaneEdges(const TopoNodePtr& node);

  /// The compact form of the graph as it stands; never empty (a graph not
  /// built yet gives a form without nodes).
  std::shared_ptr<const TopoSearchIndex> SearchIndex() const;

 private:
  void AddEdge(const TopoEdgePtr& edge, const TopoNodePtr& from, const TopoNodePtr& to);
  /// `graphs`: `node` is the graph's node of its lane id, so a link out of
  /// that lane starts at it without a look-up.
  void SetLaneLinkEdges(const TopoNodePtr& node, bool graphs);
  /// `snapshot`: the graph's nodes are those of the map's lanes as they are
  /// now (during a build), so a neighbour lane id is looked up in the graph
  /// alone.
  void SetChangeLaneEdges(const TopoNodePtr& node, bool snapshot);
  void SetLaneLinkEdgeFrom(const TopoNodePtr& graph_node, const LaneLinkPtr& link, double extra);
  /// The last edge added from `from_lane_id` to `to_lane_id`, empty when none.
  TopoEdgePtr FindEdge(const std::string& from_lane_id, std::string_view to_lane_id) const;
  void Release();

  std::unordered_map<std::string, TopoNodePtr> nodes_;
  /// Edges added so far (their serials); an edge is found through its from
  /// node's out_edges_.
  std::uint64_t edge_count_ = 0;
  /// The values of nodes_ in the order of the map's lanes.
  std::vector<TopoNodePtr> order_;
  mutable std::mutex index_mutex_;  // guards index_
  mutable std::shared_ptr<const TopoSearchIndex> index_;
  /// What the build in progress asked the map once and reads again; set
  /// during BuildTopoGraph only.
  TopoBuildCache* cache_ = nullptr;
};

}  // namespace hdm
}  // namespace orvanta
