// What the lane graph's build (topo_graph.cpp) asks the map, asked once:
//
//   LaneLookup      every lane's road, section, centre line, neighbours and
//                   successor links, looked up in one pass under one hold of
//                   the map's mutex, found again by lane object;
//   RoadDistances   where each section stands in its road, so that a lane
//                   change's road distances are summed without the map;
//   TopoBuildCache  the questions of the lane-link and lane-change passes,
//                   answered from a LaneLookup, or from the map where the
//                   lookup has no answer.
//
// All three belong to one build on one thread. Every handle they hand out
// (Kept) stays valid until the object that handed it out is destroyed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "groundwork/geo_types.h"
#include "roadnet/hdmap.h"
#include "roadnet/map_elements.h"
#include "routing/topo_graph/object_table.h"
#include "routing/topo_graph/topo_edge.h"
#include "routing/topo_graph/topo_node.h"

namespace orvanta {
namespace hdm {

/// A handle to an answer kept by the object that handed it out: valid until
/// that object is destroyed, whatever is asked meanwhile.
template <class T>
class Kept {
 public:
  explicit Kept(const T& value) : value_(&value) {}
  const T& operator*() const { return *value_; }
  const T* operator->() const { return value_; }

 private:
  const T* value_;
};

class RoutingMapImpl;

/// The graph's nodes by lane id.
using TopoNodeTable = std::unordered_map<std::string, TopoNodePtr>;

/// Where each section stands in the section list of its road, worked out
/// once per section, for the road distances of a lane change.
class RoadDistances {
 public:
  explicit RoadDistances(HDMap& map) : map_(map) {}

  /// A road's sections by its list of ids, with their lengths side by side
  /// so that the sums over them read one array.
  struct RoadSectionList {
    std::vector<const Section*> sections;
    std::vector<double> lengths;
  };
  /// A section's first and last place in its road's list.
  struct Place {
    const RoadSectionList* sections = nullptr;
    std::size_t first = 0;
    std::size_t last = 0;
  };

  /// The place of the section of `node` in its road (RoutingMapImpl::RoadPlace
  /// as the map works it out), `center` being the centre line of the node's
  /// lane; null when the map would report anything but the centre line's own
  /// notes on the way to a road distance: no section, no road, a road that
  /// does not list the section or lists a section the map lacks, no centre
  /// line or one without points, or lengths so large that a distance could
  /// reach the map's "no distance" value.
  const Place* PlaceOf(const TopoNode& node, const LinePtr& center);
  /// Dis2RoadEnd (`end`) or Dis2RoadBegin of `point` on `node`'s lane, whose
  /// centre line is `center` and whose section stands at `place`.
  static double Distance(const Place& place, const PointENU_t& point, const TopoNode& node, const Line& center,
                         bool end);

 private:
  const RoadSectionList& RoadSections(const RoadPtr& road);

  HDMap& map_;
  std::unordered_map<const Section*, Place> places_;
  std::unordered_map<const Road*, RoadSectionList> road_sections_;
  std::vector<SectionPtr> sections_held_;  // hold the keys of places_
  std::vector<RoadPtr> roads_held_;        // and of road_sections_
};

/// What the map says about every lane of a build, asked in one pass.
class LaneLookup {
 public:
  struct LaneEntry;
  /// One successor link of a lane: one of the links its link ids name.
  struct LinkFacts {
    LaneLinkPtr link;
    const Lane* to = nullptr;              // the map's lane of the to lane id
    LaneEntry* to_entry = nullptr;         // the entry of `to`, once BindNodes has run
    const TopoNodePtr* to_node = nullptr;  // and its node
    LinePtr line;                          // under the reference line id
  };
  /// The lanes of a section in the order of its lane ids.
  struct SectionFacts {
    bool whole = false;  // every lane id of the section names a lane
    LaneList lanes;      // when whole, until TakeSectionLanes
    std::vector<const Lane*> drivable;
  };
  struct LaneEntry {
    const TopoNodePtr* node = nullptr;  // the graph's node of the lane, once BindNodes has run
    const Lane* lane = nullptr;
    RoadPtr road;                // under the lane's road id
    SectionPtr section;          // under the lane's section id
    const Lane* left = nullptr;  // under the neighbour ids
    const Lane* right = nullptr;
    const SectionFacts* section_facts = nullptr;  // of `section`
    LinePtr center;
    std::size_t links_begin = 0;  // its links' facts, of the links the map finds
    std::size_t links_end = 0;
    bool first_known = false;            // the first successor's node is known, once BindNodes has run
    const TopoNodePtr* first = nullptr;  // then that node, null when the lane has no successor
    // Worked out on first use (TopoBuildCache).
    bool ranked = false;
    bool whole = false;          // its section exists and is whole: nothing to report
    std::uint64_t rank = 0;      // drivable rank in its section
    std::uint64_t drivable = 0;  // drivable lanes of its section
    bool place_known = false;
    const RoadDistances::Place* place = nullptr;  // null: ask the map
  };

  /// Asks `map` about every lane of `lanes` at once, under one hold of its
  /// mutex. The lanes are visited in the order they lie in memory, which is
  /// about the order of the map's records, so that neighbouring lookups touch
  /// neighbouring memory. A lane whose successors the map misses (a link id
  /// that names no link, a link whose to lane is absent) is reported once,
  /// by the map itself, in the order of `lanes`; the answers leave the misses
  /// out as the map's answers do.
  void Lookup(HDMap& map, const LaneList& lanes);
  /// The entry of the lane at `index` in Lookup's list.
  const LaneEntry& At(std::size_t index) const { return entries_[index]; }
  /// The entry of a lane of Lookup's list, null for any other lane.
  LaneEntry* Entry(const Lane* lane);
  /// The facts of an entry's links, and their link handles in the same
  /// order.
  LinkFacts* LinksBegin(const LaneEntry& entry) { return links_.data() + entry.links_begin; }
  LinkFacts* LinksEnd(const LaneEntry& entry) { return links_.data() + entry.links_end; }
  const LaneLinkPtr* const* HandlesBegin(const LaneEntry& entry) const { return handles_.data() + entry.links_begin; }
  const LaneLinkPtr* const* HandlesEnd(const LaneEntry& entry) const { return handles_.data() + entry.links_end; }
  /// Moves the lanes of every section found whole into `out` (GetLanesBySection
  /// would report nothing for them).
  void TakeSectionLanes(TopoNode::SectionLanes* out);
  /// Makes the graph's nodes known by their lane object. The nodes are those
  /// of the map's lanes as they are now, Lookup's list: the node of a lane id
  /// holds the lane the map finds under that id.
  void BindNodes(const TopoNodeTable& nodes);
  /// Makes the entry of the node at `place` in the order BindNodes was given
  /// them the one Entry finds first: the build's passes visit the nodes in
  /// that order and ask about each node's own lane first.
  void Visit(std::size_t place) {
    if (place < visits_.size() && visits_[place] != nullptr) {
      last_lane_ = visits_[place]->lane;
      last_entry_ = visits_[place];
    }
  }

 private:
  const SectionFacts& SectionLanes(const RoutingMapImpl& routing, const Section* section,
                                   const std::shared_ptr<Lane>* const* resolved);
  static const Lane* Neighbour(const RoutingMapImpl& routing, const LaneEntry& entry, const std::string& id);

  std::vector<LaneEntry> entries_;
  ObjectTable slots_;  // lane objects to their place in entries_
  // The last entry Entry found: the questions about one lane mostly come one
  // after another.
  const Lane* last_lane_ = nullptr;
  LaneEntry* last_entry_ = nullptr;
  std::vector<LaneEntry*> visits_;           // of the nodes BindNodes was given, in their order
  std::vector<LinkFacts> links_;             // of every lane, lane by lane
  std::vector<const LaneLinkPtr*> handles_;  // &links_[k].link
  std::unordered_map<const Section*, SectionFacts> sections_;
};

/// Answers the map questions of the building graph's lane-link and
/// lane-change edges. Made with a LaneLookup (during a build), it answers
/// from there, the lookup having reported what the map misses of the lanes'
/// successors; what the lookup holds no answer for (a reference line without
/// id, a section that is not whole, a road distance the map would report a
/// line for) is asked of the map. Made without a lookup, it asks the map
/// every question.
class TopoBuildCache : public LaneChangeFacts {
 public:
  explicit TopoBuildCache(HDMap& map);
  /// `lanes`: looked up, its nodes bound (BindNodes); it and the nodes
  /// outlive the cache.
  TopoBuildCache(HDMap& map, LaneLookup& lanes);

  /// A lane's successor links in the map's order; the range and the link
  /// handles in it stay valid while the cache lives.
  struct Links {
    const LaneLinkPtr* const* first;
    const LaneLinkPtr* const* last;
    const LaneLinkPtr* const* begin() const { return first; }
    const LaneLinkPtr* const* end() const { return last; }
    bool empty() const { return first == last; }
  };
  /// GetSuccessorLinks. The link handles are the cache's; the questions below
  /// about a link of the lane asked last find it among these.
  Links SuccessorLinks(const LanePtr& lane);
  /// The link's to lane (GetSuccessor).
  Kept<LanePtr> To(const LaneLinkPtr& link);
  /// The graph's node of the link's to lane id when the link is one of the
  /// last SuccessorLinks (an empty node when the lane has none); nothing
  /// otherwise.
  std::optional<Kept<TopoNodePtr>> ToNode(const LaneLinkPtr& link);
  /// The line stored under the link's reference line id (GetLineById).
  Kept<LinePtr> LineById(const LaneLinkPtr& link);
  /// GetRefLine.
  Kept<LinePtr> RefLine(const LaneLinkPtr& link);
  /// GetDrivableLaneRankOfSection. `link`, when given, is a link whose to
  /// lane `lane` is (To): its entry is then known without a lookup.
  std::uint64_t DrivableRank(const LanePtr& lane, const LaneLinkPtr* link = nullptr);
  /// How many drivable lanes the section of `lane` (by its section id) has;
  /// `link` as for DrivableRank.
  std::uint64_t DrivableCount(const LanePtr& lane, const LaneLinkPtr* link = nullptr);
  bool RightHandDrive() const { return right_hand_drive_; }

  /// The first of the lane's successor lanes (GetSuccessors), empty when
  /// none.
  LanePtr FirstSuccessor(const LanePtr& lane);
  /// The graph's nodes of the neighbour lanes (by their ids) on the sides
  /// asked for; left empty when none.
  void Neighbours(const TopoNode& node, bool left, bool right, TopoNodePtr* left_node, TopoNodePtr* right_node);
  /// The centre line of the node's lane as far as the build has found it;
  /// null when the map has none or the lane is not one of the build's.
  const Line* KnownCenterLine(const TopoNode& node);

  LinePtr CenterLine(const TopoNode& from) override;
  double Dis2RoadEnd(const PointENU_t& point, const TopoNode& from) override { return RoadDistance(point, from, true); }
  double Dis2RoadBegin(const PointENU_t& point, const TopoNode& from) override {
    return RoadDistance(point, from, false);
  }

 private:
  /// A link of the lane SuccessorLinks was asked about last, null when none.
  LaneLookup::LinkFacts* CurrentFacts(const LaneLinkPtr& link);
  LaneLookup::LaneEntry* Entry(const Lane* lane) { return lanes_ ? lanes_->Entry(lane) : nullptr; }
  /// The lane's entry with its drivable rank and count worked out; null for
  /// a lane the build does not know.
  const LaneLookup::LaneEntry* Ranked(const LanePtr& lane, const LaneLinkPtr* link);
  double RoadDistance(const PointENU_t& point, const TopoNode& from, bool end);
  /// Keeps an answer of the map for the cache's life.
  template <class T>
  Kept<T> Keep(T value, std::deque<T>* store) {
    store->push_back(std::move(value));
    return Kept<T>(store->back());
  }

  HDMap& map_;
  LaneLookup* const lanes_;
  const bool right_hand_drive_;
  RoadDistances distances_;
  // The links of the lane SuccessorLinks was asked about last, when the
  // lookup knows the lane: a range of its facts.
  LaneLookup::LinkFacts* current_begin_ = nullptr;
  LaneLookup::LinkFacts* current_end_ = nullptr;
  // What the map answered, kept for the cache's life.
  std::deque<LaneLinkList> links_asked_;
  std::deque<std::vector<const LaneLinkPtr*>> link_lists_;
  std::deque<LanePtr> lanes_asked_;
  std::deque<LinePtr> lines_asked_;
  LaneList scratch_;
};

}  // namespace hdm
}  // namespace orvanta
