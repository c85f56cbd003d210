// The map elements as the library hands them out: shared pointers to const
// (an element stays alive while a caller holds it, also across a later load)
// and vectors of them.
#pragma once

#include <memory>
#include <vector>

#include "roadnet/routing_map/junction.h"
#include "roadnet/routing_map/lane.h"
#include "roadnet/routing_map/road.h"
#include "roadnet/routing_map/section.h"
#include "roadnet/semantic_map/line.h"
#include "roadnet/semantic_map/road_objects.h"

namespace orvanta {
namespace hdm {

using LanePtr = std::shared_ptr<const Lane>;
using SectionPtr = std::shared_ptr<const Section>;
using RoadPtr = std::shared_ptr<const Road>;
using JunctionPtr = std::shared_ptr<const Junction>;
using LaneLinkPtr = std::shared_ptr<const LaneLink>;
using SectionLinkPtr = std::shared_ptr<const SectionLink>;
using RoadLinkPtr = std::shared_ptr<const RoadLink>;
using GroupTrafficLightPtr = std::shared_ptr<const GroupTrafficLight>;
using LinePtr = std::shared_ptr<const Line>;
using GuideSignPtr = std::shared_ptr<const GuideSign>;
using CrosswalkPtr = std::shared_ptr<const Crosswalk>;
using TrafficLightPtr = std::shared_ptr<const TrafficLight>;
using ObstaclePtr = std::shared_ptr<const Obstacle>;
using SidewalkPtr = std::shared_ptr<const Sidewalk>;
using StopLinePtr = std::shared_ptr<const StopLine>;
using PolePtr = std::shared_ptr<const Pole>;
using RoadMarkerPtr = std::shared_ptr<const RoadMarker>;
using ParkAreaPtr = std::shared_ptr<const ParkArea>;

using LaneList = std::vector<LanePtr>;
using SectionList = std::vector<SectionPtr>;
using RoadList = std::vector<RoadPtr>;
using JunctionList = std::vector<JunctionPtr>;
using LaneLinkList = std::vector<LaneLinkPtr>;
using SectionLinkList = std::vector<SectionLinkPtr>;
using RoadLinkList = std::vector<RoadLinkPtr>;
using GroupTrafficLightList = std::vector<GroupTrafficLightPtr>;
using LineList = std::vector<LinePtr>;

}  // namespace hdm
}  // namespace orvanta
