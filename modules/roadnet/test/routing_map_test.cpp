/*
 * Checks how a routing map store loads, replaces and drops a map, and how it answers lookups, link
 * walks and position queries. A test edits a copy of the small map, loads the semantic part first
 * because the routing part resolves its boundary lines in that line table, then compares the
 * status, the output and often the logged text. Several expected numbers follow from the map's
 * layout: road_1 ends at x 40, junction_1 fills the gap to x 55, and the road surface spans y 0 to
 * 7 with a lane edge at 3.5. Queries differ in whether they append to, replace or leave alone the
 * caller's output, so many tests fill that output beforehand.
 */
#include "test_util.h"  // first: cereal before any other rapidjson user

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "groundwork/testing/log_capture.h"
#include "roadnet/map_status.h"
#include "routing_map/routing_map_impl.h"
#include "semantic_map/semantic_map_impl.h"

namespace orvanta {
namespace hdm {
namespace {

// Serves as a marker distance: if it is still there after a query, the query wrote no distance.
constexpr double kMaxDouble = std::numeric_limits<double>::max();
const double kPi = std::acos(-1.0);

// Keeps list order and repeats, so a comparison also checks both. An empty pointer becomes the
// text <null>, which makes a bad list fail with a readable message instead of crashing the test.
template <class List>
std::vector<std::string> Ids(const List& list) {
  std::vector<std::string> ids;
  for (const auto& e : list) ids.push_back(e ? e->GetId() : std::string("<null>"));
  return ids;
}
// For results whose order is not part of the check. A set also hides repeats, so tests that care
// about duplicates compare the list's size as well.
template <class List>
std::set<std::string> IdSet(const List& list) {
  const auto ids = Ids(list);
  return {ids.begin(), ids.end()};
}

/// Shifts every point of the map by dx (east).
void Shift(HDMapData* m, double dx) {
  for (auto& line : m->semantic_map_data.lines) {
    for (auto& p : line.geometry) p.x += dx;
  }
  for (auto& j : m->routing_map_data.junctions) {
    for (auto& b : j.boundaries) {
      for (auto& p : b.geometry) p.x += dx;
    }
  }
}

// The framework builds a new fixture for each test, so both stores start unloaded and a test has
// to call Load before it queries. Tests that need a faulty map change a copy and leave map_ as the
// reference.
class RoutingMapTest : public ::testing::Test {
 protected:
  void SetUp() override { map_ = testutil::ReadSmallMap(); }

  // The order matters: the routing load looks up boundary lines in the table that the semantic
  // load has just filled. A semantic failure is recorded as a test failure here, while the routing
  // status is returned so that a test can expect an error.
  int Load(const HDMapData& m) {
    EXPECT_EQ(semantic_.LoadSemanticMap(m.semantic_map_data), MAP_OK);
    return routing_.LoadRoutingMap(m.routing_map_data, semantic_.GetLineTable());
  }
  // Gives an empty pointer for an unknown id, so a test must check the result before using it if
  // the lane may be absent.
  LanePtr Lane(const std::string& id) const { return routing_.GetLaneById(id); }
  SectionPtr Section(const std::string& id) const { return routing_.GetSectionById(id); }

  HDMapData map_;
  SemanticMapImpl semantic_;
  RoutingMapImpl routing_;
};

// ---- loading -------------------------------------------------------------------

TEST_F(RoutingMapTest, LoadsTheSmallMap) {
  ASSERT_EQ(Load(map_), MAP_OK);
  LaneList lanes;
  EXPECT_EQ(routing_.GetAllLane(&lanes), MAP_OK);
  EXPECT_EQ(lanes.size(), 8u);
  const auto lane = Lane("lane_2_1_1");
  ASSERT_TRUE(lane);
  // Six points means three on each side if both sides contribute equally; the begin point below
  // lies midway between the two edges, (3.5 + 7) / 2 = 5.25.
  EXPECT_EQ(lane->GetPoly2d().point_count(), 6u);
  EXPECT_TRUE(Equal(lane->GetBeginPoint(), PointENU_t{55, 5.25, 1}));
  EXPECT_EQ(Section("section_2_2")->GetPoly2d().min_x(), 75.0);
  EXPECT_FALSE(lane->HasDangerArea());
  EXPECT_FALSE(routing_.GetLaneById("lane_9"));
}

TEST_F(RoutingMapTest, MissingLaneLineFailsAndKeepsThePreviousMap) {
  testing::LogCapture capture;
  // Never loaded: a failed first load leaves the store empty and unindexed.
  HDMapData broken = map_;
  // One dangling line id is enough to reject the whole load, including lanes whose lines are all
  // present.
  broken.routing_map_data.lanes[3].left_line_id = "line_missing";
  EXPECT_EQ(Load(broken), MAP_MISSING_ELEMENT);
  EXPECT_TRUE(capture.Contains("[HDMAP] can't find line_missing"));
  EXPECT_FALSE(Lane("lane_1_1_0"));
  SectionList sections;
  // The failed load built no index either, so the range query reports an unloaded store rather
  // than an empty result.
  EXPECT_EQ(routing_.GetRangeSections({10, 3, 0}, 5, &sections), MAP_NOT_INITIALIZED);

  ASSERT_EQ(Load(map_), MAP_OK);
  // Held to compare by pointer later: the same object must still be served, not an equal lane
  // rebuilt from the same data.
  const auto before = Lane("lane_1_1_0");
  // A later broken map with other ids and geometry changes nothing.
  Shift(&broken, 1000);
  // The new ids and the shifted geometry make a partial replacement visible: a leaked record would
  // show up under a new id or at x 1010 instead of x 10.
  broken.routing_map_data.lanes[0].id = "lane_new";
  broken.routing_map_data.sections[0].id = "section_new";
  capture.Clear();
  // Calls the routing load directly, so the semantic store keeps its unshifted lines. The failure
  // still comes from line_missing, which the broken map continues to name.
  EXPECT_EQ(routing_.LoadRoutingMap(broken.routing_map_data, semantic_.GetLineTable()), MAP_MISSING_ELEMENT);
  EXPECT_EQ(Lane("lane_1_1_0"), before);
  EXPECT_FALSE(Lane("lane_new"));
  EXPECT_FALSE(Section("section_new"));
  SectionPtr current;
  // A position query checks the index as well as the id tables, since the two could be replaced
  // separately.
  EXPECT_EQ(routing_.GetCurrentSection({10, 3, 0}, &current), MAP_OK);
  EXPECT_EQ(current->GetId(), "section_1_1");
  LaneLinkList links;
  EXPECT_EQ(routing_.GetAllLaneLink(&links), MAP_OK);
  EXPECT_EQ(links.size(), 6u);

  // A missing section boundary: text names the line and the section.
  HDMapData no_bound = map_;
  // Tried on top of a loaded map, so this failure path must also leave the current lanes in place.
  no_bound.routing_map_data.sections[1].right_boundary_id = "line_gone";
  EXPECT_EQ(routing_.LoadRoutingMap(no_bound.routing_map_data, semantic_.GetLineTable()), MAP_MISSING_ELEMENT);
  EXPECT_TRUE(capture.Contains("[HDMAP] can't find line_gone of section_1_2"));
  EXPECT_EQ(Lane("lane_1_1_0"), before);
}

TEST_F(RoutingMapTest, ReloadServesTheNewGeometry) {
  ASSERT_EQ(Load(map_), MAP_OK);
  // This pointer outlives the reload and shows that a load builds new lanes instead of changing
  // the ones already handed out.
  const auto old_lane = Lane("lane_1_1_0");
  HDMapData moved = map_;
  Shift(&moved, 1000);
  ASSERT_EQ(Load(moved), MAP_OK);
  const auto lane = Lane("lane_1_1_0");
  ASSERT_TRUE(lane);
  EXPECT_NE(lane, old_lane);
  EXPECT_EQ(lane->GetPoly2d().min_x(), 1000.0);
  EXPECT_EQ(old_lane->GetPoly2d().min_x(), 0.0);  // a caller's pointer stays valid
  SectionPtr current;
  // The old position must miss. A hit would mean that the index still held the first map's
  // sections beside the new ones.
  EXPECT_EQ(routing_.GetCurrentSection({10, 3, 0}, &current), MAP_MISSING_ELEMENT);
  EXPECT_EQ(routing_.GetCurrentSection({1010, 3, 0}, &current), MAP_OK);
  EXPECT_EQ(current->GetId(), "section_1_1");
  EXPECT_EQ(semantic_.GetLineById("line_1_1_b0")->GetGeometry()[0].x, 1000.0);
}

TEST_F(RoutingMapTest, LaneQueriesAfterAReloadOrResetUseTheCurrentLanes) {
  // The spatial lane queries keep each section's lanes beside the section
  // index; a reload must replace them with the new map's lanes, a reset drop them.
  ASSERT_EQ(Load(map_), MAP_OK);
  HDMapData moved = map_;
  Shift(&moved, 1000);
  ASSERT_EQ(Load(moved), MAP_OK);
  LanePtr lane;
  ASSERT_EQ(routing_.GetCurrentLane({1010, 1, 0}, &lane, nullptr), MAP_OK);
  EXPECT_EQ(lane, Lane("lane_1_1_0"));
  // The point lies 5 below the road's lower edge, so no lane contains it and the nearest-lane path
  // is exercised separately from the containing-lane path above.
  ASSERT_EQ(routing_.GetNearestLane({1010, -5, 0}, &lane, nullptr), MAP_OK);
  EXPECT_EQ(lane, Lane("lane_1_1_0"));
  LaneList lanes;
  ASSERT_EQ(routing_.GetRangeLanes({1010, 1, 0}, 0, &lanes), MAP_OK);
  ASSERT_EQ(Ids(lanes), (std::vector<std::string>{"lane_1_1_0", "lane_1_1_1"}));
  // Both maps use the same ids, so the id comparison above would also pass with lanes from the
  // first map. The pointer comparison rules that out.
  EXPECT_EQ(lanes[0], Lane("lane_1_1_0"));
  EXPECT_EQ(lanes[1], Lane("lane_1_1_1"));

  // The same section id with other lanes in the next map.
  HDMapData renamed = map_;
  // The id is changed in the lane record and in the section's list below. With one of them left
  // alone, the section would name a lane that does not exist.
  for (auto& l : renamed.routing_map_data.lanes) {
    if (l.id == "lane_1_1_1") l.id = "lane_renamed";
  }
  for (auto& section : renamed.routing_map_data.sections) {
    for (auto& id : section.lane_ids) {
      if (id == "lane_1_1_1") id = "lane_renamed";
    }
  }
  ASSERT_EQ(Load(renamed), MAP_OK);
  // The query is back at x 10 because the renamed map is a copy of the unshifted one.
  ASSERT_EQ(routing_.GetRangeLanes({10, 1, 0}, 0, &lanes), MAP_OK);
  EXPECT_EQ(Ids(lanes), (std::vector<std::string>{"lane_1_1_0", "lane_renamed"}));
  ASSERT_EQ(routing_.GetCurrentLane({10, 5, 0}, &lane, nullptr), MAP_OK);
  EXPECT_EQ(lane, Lane("lane_renamed"));

  routing_.Reset();
  EXPECT_EQ(routing_.GetRangeLanes({10, 1, 0}, 0, &lanes), MAP_NOT_INITIALIZED);
  // Emptied so that the final check proves the failed queries wrote nothing; otherwise the renamed
  // lane from above would still be here.
  lane.reset();
  EXPECT_EQ(routing_.GetCurrentLane({10, 1, 0}, &lane, nullptr), MAP_MISSING_ELEMENT);
  EXPECT_EQ(routing_.GetNearestLane({10, 1, 0}, &lane, nullptr), MAP_MISSING_ELEMENT);
  EXPECT_FALSE(lane);
}

TEST_F(RoutingMapTest, DuplicateIdsKeepTheLaterRecordAndDangerLanesGetTheirPoints) {
  HDMapData m = map_;
  // A copy of the first lane with another speed limit, appended under the same id. The speed read
  // back tells which of the two records won.
  LaneData twin = m.routing_map_data.lanes[0];
  twin.max_speed = 3.0;
  m.routing_map_data.lanes.push_back(twin);
  LaneData danger = m.routing_map_data.lanes[1];
  // Only the id differs from the copied lane, while the points expected below lie far from this
  // map. They therefore go with the id and are not derived from the lane's geometry.
  danger.id = "lane_4982";
  m.routing_map_data.lanes.push_back(danger);
  ASSERT_EQ(Load(m), MAP_OK);
  EXPECT_EQ(Lane("lane_1_1_0")->GetMaxSpeed(), 3.0);
  const auto d = Lane("lane_4982");
  ASSERT_TRUE(d && d->HasDangerArea());
  EXPECT_TRUE(Equal(d->GetDangerPoints().first, PointENU_t{-2842.5693, 1227.0954, 0.0}));
  EXPECT_TRUE(Equal(d->GetDangerPoints().second, PointENU_t{-2841.4202, 1259.8875, 0.0}));
}

TEST_F(RoutingMapTest, ResetClearsEveryTableAndIndex) {
  ASSERT_EQ(Load(map_), MAP_OK);
  routing_.Reset();
  LaneLinkList links;
  GroupTrafficLightList groups;
  RoadLinkList road_links;
  // Listing an empty store is a success with nothing appended, unlike the index queries below,
  // which report that no map is loaded.
  EXPECT_EQ(routing_.GetAllLaneLink(&links), MAP_OK);
  EXPECT_EQ(routing_.GetAllGroupTrafficLight(&groups), MAP_OK);
  EXPECT_EQ(routing_.GetAllRoadLink(&road_links), MAP_OK);
  EXPECT_TRUE(links.empty() && groups.empty() && road_links.empty());
  EXPECT_FALSE(routing_.GetLaneLinkById("lane_link_1_1_0"));
  SectionList sections;
  // The radius of 100 around x 10 reaches past the map's end at x 95, so the outcome cannot be put
  // down to a range that is too small.
  EXPECT_EQ(routing_.GetRangeSections({10, 3, 0}, 100, &sections), MAP_NOT_INITIALIZED);
  JunctionPtr junction;
  double distance = 0;
  EXPECT_EQ(routing_.GetNearestJunction({47, 3, 0}, &junction, &distance), MAP_NOT_INITIALIZED);
  EXPECT_FALSE(junction);
}

// ---- lookups and topology ------------------------------------------------------

TEST_F(RoutingMapTest, NeighboursLinksAndTheirEnds) {
  ASSERT_EQ(Load(map_), MAP_OK);
  testing::LogCapture capture;
  const auto lane = Lane("lane_1_1_0");
  EXPECT_EQ(routing_.GetLeftNeighborLane(lane)->GetId(), "lane_1_1_1");
  // The rightmost lane has no right neighbour. That is a normal answer, so it comes back empty
  // without a log line, in contrast to the null input below.
  EXPECT_FALSE(routing_.GetRightNeighborLane(lane));
  EXPECT_EQ(capture.Count(), 0u);
  EXPECT_FALSE(routing_.GetLeftNeighborLane(nullptr));
  EXPECT_TRUE(capture.Contains("[HDMAP] input lane is nullptr"));
  // The typed empty pointer selects the section overload; a bare nullptr would fit the lane link
  // overload as well.
  EXPECT_FALSE(routing_.GetSuccessor(SectionLinkPtr()));
  EXPECT_TRUE(capture.Contains("[HDMAP] input section link is nullptr"));

  // Links append; a second call appends the same links again.
  LaneLinkList links;
  EXPECT_EQ(routing_.GetSuccessors(lane, &links), MAP_OK);
  EXPECT_EQ(routing_.GetSuccessors(lane, &links), MAP_OK);
  EXPECT_EQ(Ids(links), (std::vector<std::string>{"lane_link_1_1_0", "lane_link_1_1_0"}));
  EXPECT_EQ(routing_.GetSuccessor(links[0])->GetId(), "lane_1_2_0");
  EXPECT_EQ(routing_.GetPredecessor(links[0]), lane);
  EXPECT_EQ(routing_.GetLaneLinkBetweenLanes(lane, Lane("lane_1_2_0"))->GetId(), "lane_link_1_1_0");
  // The lanes lie in successive sections but on different sides of the shared edge, and no link
  // joins them, so the answer is empty.
  EXPECT_FALSE(routing_.GetLaneLinkBetweenLanes(lane, Lane("lane_1_2_1")));
  EXPECT_EQ(routing_.GetSectionLinkBetweenSections(Section("section_1_2"), Section("section_2_1"))->GetId(),
            "section_link_1_2");
  EXPECT_EQ(routing_.GetRoadLinkBetweenRoads(routing_.GetRoadById("road_1"), routing_.GetRoadById("road_2"))->GetId(),
            "road_link_1");

  // Following elements clear the output; with an empty element they keep it.
  LaneList lanes = {lane, lane, lane};
  EXPECT_EQ(routing_.GetSuccessors(Lane("lane_1_2_1"), &lanes), MAP_OK);
  EXPECT_EQ(Ids(lanes), std::vector<std::string>{"lane_2_1_1"});
  lanes = {lane, lane, lane};
  capture.Clear();
  // Invalid input is rejected before the output is touched, so the three fillers survive and
  // exactly one message is logged.
  EXPECT_EQ(routing_.GetSuccessors(LanePtr(), &lanes), MAP_INVALID_INPUT);
  EXPECT_EQ(lanes.size(), 3u);
  EXPECT_EQ(capture.Count(), 1u);
  EXPECT_NE(capture.Texts()[0].find("null pointer"), std::string::npos);
  RoadList roads;
  EXPECT_EQ(routing_.GetPredecessors(routing_.GetRoadById("road_2"), &roads), MAP_OK);
  EXPECT_EQ(Ids(roads), std::vector<std::string>{"road_1"});
  SectionList sections;
  // The first section of the road has nothing before it. The call still succeeds, so callers must
  // test the list and not the status.
  EXPECT_EQ(routing_.GetPredecessors(Section("section_1_1"), &sections), MAP_OK);
  EXPECT_TRUE(sections.empty());
  // The cast picks the overload that lists links. A bare nullptr could not choose between the link
  // list and the section list.
  EXPECT_EQ(routing_.GetSuccessors(SectionPtr(), static_cast<SectionLinkList*>(nullptr)), MAP_INVALID_INPUT);
}

TEST_F(RoutingMapTest, MissingIdsInLinkWalks) {
  HDMapData m = map_;
  auto& lane = m.routing_map_data.lanes[2];  // lane_1_2_0
  // Three ids with one unknown give 3 - 1 = 2 links: the unknown one is skipped and logged once,
  // and the repeated one is kept.
  lane.successor_ids = {"lane_link_1_2_0", "x9", "lane_link_1_2_0"};
  lane.predecessor_ids = {"lane_link_1_1_0", "lane_link_gone"};
  // The link itself stays in the map and only its from lane is gone. The walk to predecessor lanes
  // can thus fail at two different steps, at the link or at its end.
  m.routing_map_data.lane_links[0].from_lane_id = "lane_vanished";  // lane_link_1_1_0
  ASSERT_EQ(Load(m), MAP_OK);
  testing::LogCapture capture;
  LaneLinkList links;
  EXPECT_EQ(routing_.GetSuccessors(Lane("lane_1_2_0"), &links), MAP_OK);
  EXPECT_EQ(links.size(), 2u);
  ASSERT_EQ(capture.Count(), 1u);
  EXPECT_EQ(capture.Lines()[0].level, kLogError);
  EXPECT_TRUE(capture.Contains("[HDMAP] can't findx9"));
  capture.Clear();
  LaneList lanes;
  // One predecessor id has no link and the other link has no from lane, so nothing is collected.
  // The status is still MAP_OK and the gaps appear only as warnings, whereas listing links logged
  // an error.
  EXPECT_EQ(routing_.GetPredecessors(Lane("lane_1_2_0"), &lanes), MAP_OK);
  EXPECT_TRUE(lanes.empty());
  EXPECT_TRUE(capture.Contains("[HDMAP] can't findlane_link_gone"));
  EXPECT_TRUE(capture.Contains("[HDMAP] can't find lane_vanished, of lane_link_1_1_0"));
  for (const auto& line : capture.Lines()) EXPECT_EQ(line.level, kLogWarn);
}

// The lanes' links and sections resolved at load answer as the id tables do,
// for missing, repeated and re-recorded ids alike.
TEST_F(RoutingMapTest, ResolvedLanesAnswerAsTheTables) {
  HDMapData m = map_;
  auto& data = m.routing_map_data;
  data.lanes[2].successor_ids = {"lane_link_1_2_0", "x9", "lane_link_1_2_0"};
  data.lanes[1].section_id = "section_gone";
  data.lane_links[0].to_lane_id = "lane_vanished";
  // Combines an unknown id with a repeated one, so the resolved list must keep a slot for both and
  // not close the gap.
  data.sections[1].lane_ids = {"lane_1_2_0", "lane_ghost", "lane_1_2_0"};
  LaneData twin = data.lanes[0];  // the later record replaces the first
  // lane_link_1_1_0 now leads to lane_vanished, so this lane supplies the case of a link that
  // exists without its to lane.
  twin.successor_ids = {"lane_link_1_1_0", "lane_link_1_2_0"};
  data.lanes.push_back(twin);
  // The load succeeds despite the unknown link, lane and section ids. Those are tolerated and
  // resolved to null, unlike a missing boundary line.
  ASSERT_EQ(Load(m), MAP_OK);
  const RoutingMapImpl::ResolvedLanes& resolved = routing_.GetResolvedLanes();
  LaneList lanes;
  ASSERT_EQ(routing_.GetAllLane(&lanes), MAP_OK);
  // One entry for each stored lane: eight records plus the twin, which replaces the first lane,
  // still make eight.
  ASSERT_EQ(resolved.lanes.size(), lanes.size());
  // The entries are ordered by lane address. std::less is used because a plain less-than on
  // pointers to unrelated objects has no guaranteed order.
  EXPECT_TRUE(std::is_sorted(resolved.lanes.begin(), resolved.lanes.end(), [](const auto& a, const auto& b) {
    return std::less<const hdm::Lane*>()(a.lane, b.lane);
  }));
  std::size_t links = 0;
  for (const auto& entry : resolved.lanes) {
    const hdm::Lane& lane = *entry.lane;
    ASSERT_EQ(routing_.FindLane(lane.GetId())->get(), &lane);
    const auto& ids = lane.GetSuccessorLinkIds();
    // The begin and end indices mark a half-open range in the shared links array, with one slot
    // for each listed id. For lane_1_2_0 that is three slots with a null in the middle. The size
    // is asserted because the loop below indexes by it.
    ASSERT_EQ(entry.links_end - entry.links_begin, ids.size()) << lane.GetId();
    for (std::size_t k = 0; k < ids.size(); ++k) {
      const auto& link = resolved.links[entry.links_begin + k];
      // Compares with what the table lookup returns, so an unknown id such as x9 must be null in
      // both.
      EXPECT_EQ(link.link, routing_.FindLaneLink(ids[k])) << lane.GetId() << " " << ids[k];
      // The target is null in two cases: when the link is unknown, and when the link exists but
      // its to lane does not.
      EXPECT_EQ(link.to, link.link ? routing_.FindLane((*link.link)->GetToLaneId()) : nullptr) << ids[k];
      // Counts the second of those cases, so that the check after the loop can prove the data
      // really contained it.
      links += link.link && !link.to;
    }
    EXPECT_EQ(entry.section, routing_.FindSection(lane.GetSectionId())) << lane.GetId();
    // The lane whose section id is section_gone has no section to read lane ids from; going on
    // would dereference null.
    if (!entry.section) continue;
    const auto& lane_ids = (*entry.section)->GetLaneIds();
    for (std::size_t k = 0; k < lane_ids.size(); ++k) {
      // Slot k belongs to the k-th listed id, so lane_ghost holds a null slot and the lane listed
      // after it keeps its position.
      EXPECT_EQ(resolved.section_lanes[entry.section_lanes_begin + k], routing_.FindLane(lane_ids[k])) << lane_ids[k];
    }
  }
  EXPECT_GT(links, 0u);  // a link without its to lane was met
  routing_.Reset();
  // Fetched anew, because this checks what the store holds after the reset.
  EXPECT_TRUE(routing_.GetResolvedLanes().lanes.empty());
}

TEST_F(RoutingMapTest, GroupsOfElements) {
  ASSERT_EQ(Load(map_), MAP_OK);
  // section_1_1 is listed twice on purpose: the calls below differ in whether they drop such
  // repeats.
  const SectionList road1 = {Section("section_1_1"), Section("section_1_2"), Section("section_1_1")};
  // Starts with a road from elsewhere, so the expected single road_1 proves both that the list is
  // replaced and that three sections of one road give it once.
  RoadList roads = {routing_.GetRoadById("road_2")};
  EXPECT_EQ(routing_.GetRoadsBySections(road1, &roads), MAP_OK);
  EXPECT_EQ(Ids(roads), std::vector<std::string>{"road_1"});

  LaneList lanes;
  EXPECT_EQ(routing_.GetLanesBySections(road1, &lanes), MAP_OK);
  EXPECT_EQ(lanes.size(), 6u);  // a section listed twice gives its lanes twice
  EXPECT_EQ(routing_.GetLanesBySection(Section("section_2_2"), &lanes), MAP_OK);
  EXPECT_EQ(Ids(lanes), (std::vector<std::string>{"lane_2_2_0", "lane_2_2_1"}));
  // An empty section counts as a missing element, while a null output list is invalid input;
  // callers can tell the two apart by status.
  EXPECT_EQ(routing_.GetLanesBySection(SectionPtr(), &lanes), MAP_MISSING_ELEMENT);
  EXPECT_EQ(routing_.GetLanesBySection(Section("section_1_1"), nullptr), MAP_INVALID_INPUT);

  // Two lanes joined by one link list it once.
  LaneLinkList links;
  EXPECT_EQ(routing_.GetLaneLinkByLanes({Lane("lane_1_1_0"), Lane("lane_1_2_0")}, &links), MAP_OK);
  EXPECT_EQ(IdSet(links), (std::set<std::string>{"lane_link_1_1_0", "lane_link_1_2_0"}));
  // The set above would hide a repeat. lane_link_1_1_0 leaves one of these lanes and enters the
  // other, so it is met twice but must be listed once.
  EXPECT_EQ(links.size(), 2u);
  EXPECT_EQ(routing_.GetLaneLinkByLanes({Lane("lane_1_1_0"), nullptr}, &links), MAP_MISSING_ELEMENT);
  SectionLinkList section_links;
  EXPECT_EQ(routing_.GetSectionLinkBySections(road1, &section_links), MAP_OK);
  EXPECT_EQ(IdSet(section_links), (std::set<std::string>{"section_link_1_1", "section_link_1_2"}));

  GroupTrafficLightList groups;
  EXPECT_EQ(routing_.GetGroupTLsBySections(road1, &groups), MAP_OK);
  EXPECT_EQ(Ids(groups), std::vector<std::string>{"group_traffic_light_1"});
  // No sections is valid input: the call succeeds and still removes the group left from the call
  // before.
  EXPECT_EQ(routing_.GetGroupTLsBySections({}, &groups), MAP_OK);
  EXPECT_TRUE(groups.empty());

  // Appending listings.
  lanes = {Lane("lane_1_1_0"), Lane("lane_1_1_1")};
  // Two entries already present plus the eight lanes of the map make ten.
  EXPECT_EQ(routing_.GetAllLane(&lanes), MAP_OK);
  EXPECT_EQ(lanes.size(), 10u);
  testing::LogCapture capture;
  EXPECT_EQ(routing_.GetAllGroupTrafficLight(nullptr), MAP_INVALID_INPUT);
  EXPECT_TRUE(capture.Contains("[hdmap] input is nullptr"));
}

TEST_F(RoutingMapTest, StraightAndDrivableLanesWithRanks) {
  ASSERT_EQ(Load(map_), MAP_OK);
  LaneList lanes;
  EXPECT_EQ(routing_.GetStraightLanesOfSection(Section("section_2_1"), &lanes), MAP_OK);
  EXPECT_EQ(Ids(lanes), std::vector<std::string>{"lane_2_1_0"});
  EXPECT_EQ(routing_.GetDrivableLanesOfSection(Section("section_2_2"), &lanes), MAP_OK);
  EXPECT_EQ(Ids(lanes), std::vector<std::string>{"lane_2_2_0"});

  // Ranks count from 0 in the section's lane order, so the second of two straight lanes gets 1.
  EXPECT_EQ(routing_.GetStraightLaneRankOfSection(Lane("lane_1_2_1")), 1u);
  EXPECT_EQ(routing_.GetStraightLaneRankOfSection(Lane("lane_2_1_0")), 0u);
  // The answer 0 is also given for a lane that is not straight, so a caller cannot tell it from
  // the rank of the first straight lane.
  EXPECT_EQ(routing_.GetStraightLaneRankOfSection(Lane("lane_2_1_1")), 0u);  // not straight
  EXPECT_EQ(routing_.GetDrivableLaneRankOfSection(Lane("lane_2_1_1"), false), 1u);  // waiting is drivable
  // The flag changes the answer for a bus lane: when set, it takes the last place of the section,
  // 2 - 1 = 1; when not set, it falls back to 0.
  EXPECT_EQ(routing_.GetDrivableLaneRankOfSection(Lane("lane_2_2_1"), true), 1u);   // bus: last id
  EXPECT_EQ(routing_.GetDrivableLaneRankOfSection(Lane("lane_2_2_1"), false), 0u);
  testing::LogCapture capture;
  EXPECT_EQ(routing_.GetDrivableLaneRankOfSection(nullptr, true), 0u);
  EXPECT_TRUE(capture.Contains("[HDMAP] input lane is nullptr"));

  // Bus lanes only, and a section without lane ids: nothing drivable, and the
  // rank of a lane there does not wrap round.
  HDMapData m = map_;
  m.routing_map_data.lanes[6].lane_type = LANE_TYPE_BUS;  // lane_2_2_0
  m.routing_map_data.sections[0].lane_ids.clear();        // section_1_1
  ASSERT_EQ(Load(m), MAP_OK);
  // The list still held lane_2_2_0 from the earlier call, so the check that follows shows it is
  // emptied even when the call fails.
  EXPECT_EQ(routing_.GetDrivableLanesOfSection(Section("section_2_2"), &lanes), MAP_MISSING_ELEMENT);
  EXPECT_TRUE(lanes.empty());
  EXPECT_EQ(routing_.GetDrivableLanesOfSection(Section("section_1_1"), &lanes), MAP_MISSING_ELEMENT);
  // The lane still names section_1_1, whose list is now empty. Taking the last place there would
  // compute 0 - 1, a huge number in an unsigned type.
  EXPECT_EQ(routing_.GetDrivableLaneRankOfSection(Lane("lane_1_1_0"), true), 0u);
  EXPECT_EQ(routing_.GetStraightLaneRankOfSection(Lane("lane_1_1_0")), 0u);
}

TEST_F(RoutingMapTest, WaitingLanesAndTheJunctionLaneLinkFilter) {
  HDMapData m = map_;
  // lane_link_1_2_1 (into the left_waiting lane_2_1_1) without reference line.
  for (auto& link : m.routing_map_data.lane_links) {
    if (link.id == "lane_link_1_2_1") link.ref_line_id.clear();
  }
  LaneData straight_waiting = m.routing_map_data.lanes[5];
  straight_waiting.id = "lane_sw";
  straight_waiting.lane_type = LANE_TYPE_STRAIGHT_WAITING;
  m.routing_map_data.lanes.push_back(straight_waiting);
  // The fields are id, from lane, to lane, reference line and turn. The empty reference line makes
  // this a continuity link like the one edited above.
  m.routing_map_data.lane_links.push_back({"lane_link_sw", "lane_1_2_0", "lane_sw", "", TURN_LINK_STRAIGHT});
  m.routing_map_data.lane_links.push_back({"lane_link_nowhere", "lane_1_2_0", "lane_gone", "", TURN_LINK_LEFT});
  ASSERT_EQ(Load(m), MAP_OK);
  EXPECT_TRUE(routing_.IsIntoWaiting(routing_.GetLaneLinkById("lane_link_1_2_1")));
  // A straight_waiting lane does not count as waiting here; the left_waiting lane checked before
  // it does.
  EXPECT_FALSE(routing_.IsIntoWaiting(routing_.GetLaneLinkById("lane_link_sw")));
  EXPECT_FALSE(routing_.IsIntoWaiting(routing_.GetLaneLinkById("lane_link_1_1_0")));
  // A missing to lane is reported at debug level, so the test reads the file log with its level
  // lowered.
  testing::FileLogCapture file_log(kLogDebug);
  EXPECT_FALSE(routing_.IsIntoWaiting(routing_.GetLaneLinkById("lane_link_nowhere")));
  EXPECT_TRUE(file_log.Contains("[HDMAP] can't find lane_gone"));

  // Filled beforehand with a link that must not be in the result, to show that the list is
  // replaced.
  LaneLinkList links = {routing_.GetLaneLinkById("lane_link_sw")};
  EXPECT_EQ(routing_.GetLaneLinkOfJunction(routing_.GetJunctionById("junction_1"), &links), MAP_OK);
  // Kept: the link with a reference line and the continuity link into a
  // left_waiting lane; continuity links into driving lanes are left out, and
  // the link met from two junction lanes is listed once.
  EXPECT_EQ(IdSet(links), (std::set<std::string>{"lane_link_1_2_0", "lane_link_1_2_1"}));
  EXPECT_EQ(links.size(), 2u);
}

TEST_F(RoutingMapTest, OverlapJunctions) {
  HDMapData m = map_;
  // The two roads cover different gaps: road_2 has an overlap that is no junction, which is an
  // error, while road_1 names a junction absent from the map, which gives success with an empty
  // list and a debug message.
  m.routing_map_data.roads[1].overlap_ids = {"stop_line_1"};
  m.routing_map_data.roads[0].overlap_ids = {"junction_gone"};
  ASSERT_EQ(Load(m), MAP_OK);
  testing::LogCapture capture;
  testing::FileLogCapture file_log(kLogDebug);
  JunctionList junctions;
  EXPECT_EQ(routing_.GetOverlapJunctions(routing_.GetRoadById("road_2"), &junctions), MAP_MISSING_ELEMENT);
  EXPECT_TRUE(capture.Contains("[HDMAP] road_2doesn't have overlapped junction"));
  EXPECT_EQ(routing_.GetOverlapJunctions(routing_.GetRoadById("road_1"), &junctions), MAP_OK);
  EXPECT_TRUE(junctions.empty());
  EXPECT_TRUE(file_log.Contains("[HDMAP] can't find junction_gone"));
}

// ---- spatial -------------------------------------------------------------------

TEST_F(RoutingMapTest, NotLoaded) {
  testing::LogCapture capture;
  SectionPtr section;
  double distance = 0;
  EXPECT_EQ(routing_.GetNearestSection({0, 0, 0}, &section, &distance), MAP_NOT_INITIALIZED);
  EXPECT_TRUE(capture.Contains("[HDMAP] hdmap is not initialized"));
  // Without a map, the current-element queries answer with a missing element, while the nearest
  // and range queries say that the map is not initialized.
  EXPECT_EQ(routing_.GetCurrentSection({0, 0, 0}, &section), MAP_MISSING_ELEMENT);
  LaneList lanes;
  EXPECT_EQ(routing_.GetRangeLanes({0, 0, 0}, 10, &lanes), MAP_NOT_INITIALIZED);
  RoadList roads;
  EXPECT_EQ(routing_.GetRangeRoads({0, 0, 0}, 10, &roads), MAP_NOT_INITIALIZED);
  JunctionList junctions;
  EXPECT_EQ(routing_.GetRangeJunctions({0, 0, 0}, 10, &junctions), MAP_NOT_INITIALIZED);
  LanePtr lane;
  EXPECT_EQ(routing_.GetCurrentLane({0, 0, 0}, &lane, nullptr), MAP_MISSING_ELEMENT);
  JunctionPtr junction;
  EXPECT_EQ(routing_.GetForwardNearestJunction({0, 0, 0}, 0, &junction, &distance, nullptr), MAP_MISSING_ELEMENT);
  // Null outputs are reported as invalid even though nothing is loaded, so that check comes before
  // the one for a loaded map.
  EXPECT_EQ(routing_.GetNearestSection({0, 0, 0}, nullptr, &distance), MAP_INVALID_INPUT);
  EXPECT_EQ(routing_.GetRangeSections({0, 0, 0}, 1, nullptr), MAP_INVALID_INPUT);
}

TEST_F(RoutingMapTest, CurrentAndNearestElements) {
  ASSERT_EQ(Load(map_), MAP_OK);
  // The points probe the borders: y 0 and y 7 still count as inside, 0.01 beyond does not, and
  // height is ignored, as the point at z 5 shows. The last section ends at x 95, and x 47 lies in
  // the junction between the roads.
  struct Case {
    PointENU_t p;
    const char* section;  // nullptr: not current
  } cases[] = {
      {{10, 3, 0}, "section_1_1"},   {{10, 0, 0}, "section_1_1"},   {{10, 7, 5}, "section_1_1"},
      {{10, -0.01, 0}, nullptr},     {{10, 7.01, 0}, nullptr},      {{94.99, 1, 0}, "section_2_2"},
      {{95.01, 1, 0}, nullptr},      {{47, 3, 0}, nullptr},
  };
  for (const auto& c : cases) {
    // Declared inside the loop so that a hit from an earlier case cannot hide a query that wrote
    // nothing.
    SectionPtr section;
    const int status = routing_.GetCurrentSection(c.p, &section);
    if (c.section) {
      EXPECT_EQ(status, MAP_OK) << c.p.x << "," << c.p.y;
      EXPECT_EQ(section ? section->GetId() : "", c.section);
    } else {
      EXPECT_EQ(status, MAP_MISSING_ELEMENT) << c.p.x << "," << c.p.y;
      EXPECT_FALSE(section);
    }
  }
  SectionPtr nearest;
  double distance = 0;
  EXPECT_EQ(routing_.GetNearestSection({10, -2, 0}, &nearest, &distance), MAP_OK);
  EXPECT_EQ(nearest->GetId(), "section_1_1");
  // The point is at y -2 and the section's edge at y 0, so the distance is measured to the outline
  // and not to the centre.
  EXPECT_DOUBLE_EQ(distance, 2.0);

  JunctionPtr junction;
  EXPECT_EQ(routing_.GetCurrentJunction({47, 3, 0}, &junction), MAP_OK);
  EXPECT_EQ(junction->GetId(), "junction_1");

  LanePtr lane;
  EXPECT_EQ(routing_.GetCurrentLane({10, 5, 0}, &lane, nullptr), MAP_OK);
  EXPECT_EQ(lane->GetId(), "lane_1_1_1");
  // On the shared edge the first lane id wins.
  EXPECT_EQ(routing_.GetCurrentLane({10, 3.5, 0}, &lane, nullptr), MAP_OK);
  EXPECT_EQ(lane->GetId(), "lane_1_1_0");
  // A far section given as a hint still gives its nearest lane.
  EXPECT_EQ(routing_.GetNearestLane({10, 5, 0}, &lane, Section("section_2_2")), MAP_OK);
  EXPECT_EQ(lane->GetId(), "lane_2_2_1");
  EXPECT_EQ(routing_.GetNearestLane({10, -5, 0}, &lane, nullptr), MAP_OK);
  EXPECT_EQ(lane->GetId(), "lane_1_1_0");
  // The same point had a nearest lane just above. The current lane must contain the point, so here
  // the query fails.
  EXPECT_EQ(routing_.GetCurrentLane({10, -5, 0}, &lane, nullptr), MAP_MISSING_ELEMENT);

  RoadPtr road;
  EXPECT_EQ(routing_.GetCurrentRoad({80, 1, 0}, &road), MAP_OK);
  EXPECT_EQ(road->GetId(), "road_2");
  EXPECT_EQ(routing_.GetNearestRoad({80, -4, 0}, &road, &distance), MAP_OK);
  EXPECT_EQ(road->GetId(), "road_2");
  EXPECT_DOUBLE_EQ(distance, 4.0);
}

TEST_F(RoutingMapTest, SectionWithoutLanesOrWithAMissingLane) {
  HDMapData m = map_;
  m.routing_map_data.sections[0].lane_ids.clear();
  m.routing_map_data.sections[1].lane_ids = {"lane_1_2_0", "lane_ghost"};
  ASSERT_EQ(Load(m), MAP_OK);
  testing::LogCapture capture;
  LanePtr lane;
  EXPECT_EQ(routing_.GetCurrentLane({10, 1, 0}, &lane, nullptr), MAP_MISSING_ELEMENT);
  EXPECT_TRUE(capture.Contains("[HDMAP] section_1_1 does't have lanes"));
  // The point lies in lane_1_2_0, yet the missing sibling turns the status into an error. The lane
  // found is still written, so status and output have to be read separately.
  EXPECT_EQ(routing_.GetCurrentLane({30, 1, 0}, &lane, nullptr), MAP_MISSING_ELEMENT);
  EXPECT_TRUE(capture.Contains("[HDMAP] can't find lane_ghost"));
  ASSERT_TRUE(lane);
  EXPECT_EQ(lane->GetId(), "lane_1_2_0");
  LaneList lanes;
  EXPECT_EQ(routing_.GetRangeLanes({30, 1, 0}, 0, &lanes), MAP_OK);
  EXPECT_EQ(Ids(lanes), std::vector<std::string>{"lane_1_2_0"});  // the missing one left out
}

TEST_F(RoutingMapTest, RangeQueries) {
  ASSERT_EQ(Load(map_), MAP_OK);
  SectionList sections;
  EXPECT_EQ(routing_.GetRangeSections({10, 3, 0}, 0, &sections), MAP_OK);
  EXPECT_EQ(Ids(sections), std::vector<std::string>{"section_1_1"});
  // A point inside a section has distance 0, which a radius of 0 accepts and a negative radius
  // does not.
  EXPECT_EQ(routing_.GetRangeSections({10, 3, 0}, -1, &sections), MAP_OK);
  EXPECT_TRUE(sections.empty());
  // From x 47.5 the sections ending at x 40 and starting at x 55 are both 7.5 away, within the
  // radius of 8.
  EXPECT_EQ(routing_.GetRangeSections({47.5, 3, 0}, 8, &sections), MAP_OK);
  EXPECT_EQ(IdSet(sections), (std::set<std::string>{"section_1_2", "section_2_1"}));

  LaneList lanes;
  EXPECT_EQ(routing_.GetRangeLanes({10, 1, 0}, 0, &lanes), MAP_OK);
  // Every lane of a section in range, also one farther than the radius.
  EXPECT_EQ(Ids(lanes), (std::vector<std::string>{"lane_1_1_0", "lane_1_1_1"}));
  RoadList roads;
  EXPECT_EQ(routing_.GetRangeRoads({20, 3, 0}, 1, &roads), MAP_OK);
  EXPECT_EQ(Ids(roads), std::vector<std::string>{"road_1"});
  JunctionList junctions;
  // The junction begins at x 40, 10 away from x 30, so 9.5 misses it and exactly 10 finds it: the
  // radius is inclusive.
  EXPECT_EQ(routing_.GetRangeJunctions({30, 3, 0}, 9.5, &junctions), MAP_OK);
  EXPECT_TRUE(junctions.empty());
  EXPECT_EQ(routing_.GetRangeJunctions({30, 3, 0}, 10, &junctions), MAP_OK);
  EXPECT_EQ(Ids(junctions), std::vector<std::string>{"junction_1"});

  // A map without junctions: the nearest query answers 0 and writes nothing.
  HDMapData m = map_;
  m.routing_map_data.junctions.clear();
  ASSERT_EQ(Load(m), MAP_OK);
  testing::FileLogCapture file_log(kLogDebug);
  // An unknown id gives an empty pointer. Together with the distance of 12 it serves as the
  // untouched state to check for.
  JunctionPtr junction = routing_.GetJunctionById("nothing");
  double distance = 12.0;
  EXPECT_EQ(routing_.GetNearestJunction({47, 3, 0}, &junction, &distance), MAP_OK);
  EXPECT_FALSE(junction);
  EXPECT_EQ(distance, 12.0);
  EXPECT_TRUE(file_log.Contains("[HDMAP] kdtree root is nullptr"));
  // A list holding one empty pointer shows that the range query clears its output even when there
  // is nothing to search.
  junctions = {nullptr};
  EXPECT_EQ(routing_.GetRangeJunctions({47, 3, 0}, 100, &junctions), MAP_OK);
  EXPECT_TRUE(junctions.empty());
  EXPECT_TRUE(file_log.Contains("[HDMAP] root is nullptr"));
}

TEST_F(RoutingMapTest, JunctionAheadAndBehind) {
  ASSERT_EQ(Load(map_), MAP_OK);
  const PointENU_t in_road_1{30, 1.75, 0};
  // From (30, 1.75) the centroid (47.5, 3.5) lies at atan(1.75 / 17.5), about 0.1 rad. A heading
  // of pi/2 leaves a gap of about 1.47, below pi/2, so the junction is ahead. A heading of -pi/2 -
  // 0.2 leaves about 1.87, so it is behind.
  struct Case {
    double heading;
    bool forward;
    bool found;
  } cases[] = {
      {0.0, true, true},  {0.0, false, false}, {kPi, true, false}, {kPi, false, true},
      {kPi / 2, true, true},  // the centroid is slightly north of east: within a quarter turn
      {-kPi / 2 - 0.2, false, true},
  };
  for (const auto& c : cases) {
    JunctionPtr junction;
    double distance = kMaxDouble;
    const int status = c.forward
                           ? routing_.GetForwardNearestJunction(in_road_1, c.heading, &junction, &distance, nullptr)
                           : routing_.GetBackwardNearestJunction(in_road_1, c.heading, &junction, &distance, nullptr);
    // Finding no junction in the asked direction is still MAP_OK. The empty pointer and the
    // untouched distance are what tell the caller; when found, the distance is 40 - 30 = 10, to
    // the junction's near edge.
    EXPECT_EQ(status, MAP_OK);
    EXPECT_EQ(static_cast<bool>(junction), c.found) << c.heading << " " << c.forward;
    EXPECT_EQ(distance, c.found ? 10.0 : kMaxDouble);
  }
  // Heading 3.0 and the junction's centroid at heading -3.0 from the point:
  // the gap 6.0 folds to 2 pi - 6.0, so the junction is ahead, not behind.
  const PointENU_t west{47.5 - 100 * std::cos(-3.0), 3.5 - 100 * std::sin(-3.0), 0};
  JunctionPtr junction;
  double distance = kMaxDouble;
  // The point is near (146.5, 17.6), outside the roads, so the lane passed in supplies the road
  // whose overlaps are searched. The folded gap is about 0.28 rad.
  EXPECT_EQ(routing_.GetForwardNearestJunction(west, 3.0, &junction, &distance, Lane("lane_2_1_0")), MAP_OK);
  EXPECT_TRUE(junction);
  // Cleared because the next call is expected to write nothing, and the junction found above would
  // otherwise remain.
  junction.reset();
  EXPECT_EQ(routing_.GetBackwardNearestJunction(west, 3.0, &junction, &distance, Lane("lane_2_1_0")), MAP_OK);
  EXPECT_FALSE(junction);

  // Outside every road and without a lane: MAP_MISSING_ELEMENT.
  EXPECT_EQ(routing_.GetForwardNearestJunction({500, 500, 0}, 0, &junction, &distance, nullptr), MAP_MISSING_ELEMENT);
  EXPECT_EQ(routing_.GetBackwardNearestJunction({0, 0, 0}, 0, nullptr, &distance, nullptr), MAP_INVALID_INPUT);

  HDMapData m = map_;
  m.routing_map_data.roads[1].overlap_ids.clear();
  ASSERT_EQ(Load(m), MAP_OK);
  testing::LogCapture capture;
  // The point lies in road_1, which still has its overlap, but the lane belongs to road_2. The
  // error naming road_2 shows that a given lane takes precedence over the position.
  EXPECT_EQ(routing_.GetBackwardNearestJunction(in_road_1, 0, &junction, &distance, Lane("lane_2_1_0")), MAP_MISSING_ELEMENT);
  EXPECT_TRUE(capture.Contains(
      "[HDMAP] there is no backward nearest junction, because road_2 doesn't have overlaped junction"));
}

}  // namespace
}  // namespace hdm
}  // namespace orvanta
