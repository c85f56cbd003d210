/*
 * Answers map queries by combining two stores: a routing store with roads, sections, lanes,
 * junctions and their links, and a semantic store with lines and objects such as stop lines and
 * obstacles. A map is checked, built into fresh stores and swapped in with its header; queries
 * then find elements in the routing store and resolve line ids in the semantic one. Failure shows
 * as a status code, a null pointer or a sentinel number, depending on the return type. Free space
 * takes two steps: one call rasterises and caches contours, and two getters hand them out. Nothing
 * here locks, so callers must keep loading apart from queries.
 */
#include "map_file/map_reader.h"  // first: cereal before any other rapidjson user

#include "hdmap_impl.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <ext/stdio_filebuf.h>

#include <climits>
#include <cmath>
#include <fstream>
#include <limits>
#include <ostream>
#include <unordered_map>
#include <utility>

#include "geoframe/coordinate_converter.h"
#include "groundwork/file_system.h"
#include "groundwork/log.h"
#include "groundwork/math_constants.h"
#include "groundwork/status.h"
#include "map_file/map_integrity.h"
#include "roadnet/math_util.h"
#include "store_log.h"

namespace orvanta {
namespace hdm {
namespace {

constexpr char kTag[] = "HDMAP";
constexpr char kFileTag[] = "MAP";
constexpr double kHalfPi = kPi / 2.0;
// Sentinel for "no distance". Callers compare against it with ==, which is exact because the
// constant is passed through without arithmetic.
constexpr double kMaxDistance = std::numeric_limits<double>::max();

/// The gap between two headings in radians, folded into [0, pi].
double HeadingGap(double a, double b) {
  double d = std::fabs(a - b);
  // Headings that meet across the wrap point are close although their numbers are not: 3.0 and
  // -3.0 differ by 6.0, which folds to about 0.283. One fold is enough only while the inputs
  // differ by at most 2 pi, so both must come from the same full-turn range.
  if (d > kPi) d = kTwoPi - d;
  return d;
}

/// Streams " (x, y)" after a log text.
struct At {
  // A reference, not a copy: build an At inside the log statement that prints it and don't keep it
  // longer than the point.
  const PointENU_t& p;
};
std::ostream& operator<<(std::ostream& os, const At& at) { return os << " (" << at.p.x << ", " << at.p.y << ")"; }

// Turns a list of shared elements into a plain vector of their data, in the same order. Elements
// are dereferenced without a check, so the list must hold no null pointers.
template <class Element>
auto DataOf(const std::vector<std::shared_ptr<const Element>>& elements) {
  // The call inside decltype is not evaluated, so front() does no harm on an empty list. The decay
  // strips reference and const, because a vector can't hold those.
  std::vector<std::decay_t<decltype(elements.front()->GetData())>> data;
  data.reserve(elements.size());
  for (const auto& e : elements) data.push_back(e->GetData());
  return data;
}

/// Pixel frame of one free-space window: vehicle-frame axes turned so that the
/// heading points up (row 0 ahead, column 0 to the left).
struct FreeSpaceFrame {
  // px, py is the window centre in map coordinates; c and s are the cosine and sine of the
  // heading. half is half the window side and shares the map's length unit, as does resolution,
  // the side of one pixel. The members are filled by position in ComputeFreeSpace, so their order
  // matters.
  double px, py, c, s, half, resolution;

  // Rotates the offset from the centre into forward and left parts, then counts pixels from the
  // top left corner. With half 50 and resolution 0.5, a point 10 ahead and 5 to the left gives row
  // (50 - 10) / 0.5 = 80 and column (50 - 5) / 0.5 = 90.
  cv::Point ToPixel(double x, double y) const {
    const double dx = x - px;
    const double dy = y - py;
    const double forward = c * dx + s * dy;
    const double left = c * dy - s * dx;
    return {ToInt((half - left) / resolution), ToInt((half - forward) / resolution)};
  }
  // Inverse of ToPixel up to the fraction lost in truncation. With half 50 and resolution 0.5, a
  // point 10.2 ahead falls in row 79, which maps back to 50 - 39.5 = 10.5 ahead. Inside the window
  // the error stays below one pixel along each axis.
  cv::Point2f ToMap(const cv::Point& pixel) const {
    const double forward = half - pixel.y * resolution;
    const double left = half - pixel.x * resolution;
    return {static_cast<float>(px + c * forward - s * left), static_cast<float>(py + s * forward + c * left)};
  }
  // Truncation toward zero; a vertex absurdly far outside the window is held
  // at a bound that still lies outside it instead of overflowing the int.
  static int ToInt(double v) {
    constexpr double kBound = 1 << 30;
    return static_cast<int>(std::max(-kBound, std::min(kBound, v)));
  }
};

/// Appends the shape's polygon in pixels. A shape without vertices covers no
/// pixel and is left out: OpenCV refuses an empty polygon in a fill.
template <class Shape>
void AddPixelPolygon(const FreeSpaceFrame& frame, const Shape& shape, std::vector<std::vector<cv::Point>>* polygons) {
  if (shape.points().empty()) return;
  std::vector<cv::Point> polygon;
  polygon.reserve(shape.points().size());
  for (const auto& p : shape.points()) polygon.push_back(frame.ToPixel(p.x(), p.y()));
  polygons->push_back(std::move(polygon));
}

}  // namespace

// Both stores exist from the start, and InstallMap only swaps in stores it has built, so the
// queries use the two pointers without a null check even before a map is loaded.
HDMapImpl::HDMapImpl()
    : routing_map_(std::make_unique<RoutingMapImpl>()), semantic_map_(std::make_unique<SemanticMapImpl>()) {}

HDMapImpl::~HDMapImpl() = default;

// Takes the parameters as they are. The range is the default radius of GetRangeHDMapData, and
// ComputeFreeSpace checks range and resolution itself, so this call has to come before either
// relies on them.
int HDMapImpl::Init(const HDMapParam& param) {
  param_ = param;
  return MAP_OK;
}

// ---- loading ---------------------------------------------------------------------

int HDMapImpl::LoadMapDataFromFile(const std::string& path, HDMapData* out) const {
  if (out == nullptr) {
    HDMAP_LOG_NULL_POINTER();
    return MAP_INVALID_INPUT;
  }
  // Only a regular file: a pipe would hold the open until a writer came and
  // may never end, a device such as /dev/zero never ends, a directory reads
  // as nothing sensible.
  std::string error;
  const int fd = common::utils::FileSystem::OpenRegularFile(path, &error);
  if (fd < 0) {
    ORV_ERROR(kFileTag) << "failed to open json file: " << path << " (" << error << ")";
    ORV_LOG_STATUS(AD_STATUS_INVALID_ARGUMENTS);
    return MAP_FILE_ERROR;
  }
  // From here the buffer owns the descriptor, so it is closed on the normal return and when the
  // reader throws. Closing fd by hand as well would close it twice.
  __gnu_cxx::stdio_filebuf<char> file(fd, std::ios::in);  // closes fd
  std::istream in(&file);
  try {
    // The reader reports bad input by throwing; the catch below turns that into a status so that
    // no std::exception from parsing reaches the caller.
    ReadMapFile(in, out);  // refuses overlong numbers and deep nesting while parsing
  } catch (const std::exception& e) {
    ORV_ERROR(kFileTag) << "Cereal-based reader failed due to: " << e.what();
    return MAP_FILE_ERROR;
  }
  ORV_INFO(kTag) << "load map file " << path << " success";
  return MAP_OK;
}

// Reads into a local object, so a file that can't be read or fails the integrity check leaves the
// installed map as it was. A failed read keeps its own status, while a refused map gives
// MAP_MISSING_ELEMENT.
int HDMapImpl::LoadMap(const std::string& path) {
  HDMapData data;
  const int status = LoadMapDataFromFile(path, &data);
  if (status != MAP_OK) return status;
  std::string error;
  if (!CheckMapIntegrity(data, &error)) {
    ORV_ERROR(kFileTag) << "map file " << path << " refused: " << error;
    return MAP_MISSING_ELEMENT;
  }
  return InstallMap(std::move(data));
}

int HDMapImpl::LoadMap(const HDMapData& data) {
  // Installing moves the stores' data out of its argument, so a const map has to be copied first.
  // The std::move in the next line picks the rvalue overload; without it this overload would call
  // itself without end.
  HDMapData copy = data;
  return LoadMap(std::move(copy));
}

// The check runs before anything is moved, so a map refused here is still intact in the caller's
// hands. Once InstallMap has started, the argument must be treated as moved from, even if loading
// fails.
int HDMapImpl::LoadMap(HDMapData&& data) {
  std::string error;
  if (!CheckMapIntegrity(data, &error)) {
    ORV_ERROR(kTag) << "map refused: " << error;
    return MAP_MISSING_ELEMENT;
  }
  return InstallMap(std::move(data));
}

int HDMapImpl::InstallMap(HDMapData&& data) {
  // Both stores are built aside and put in place together with the header only
  // when both loads succeeded: a failure leaves the previous map whole, and a
  // routing store never meets the lines of another map.
  auto semantic = std::make_unique<SemanticMapImpl>();
  // The semantic store comes first because the routing store is loaded against its line table.
  if (semantic->LoadSemanticMap(std::move(data.semantic_map_data)) != MAP_OK) {
    ORV_ERROR(kTag) << "load semantic map failed";
    return MAP_MISSING_ELEMENT;
  }
  auto routing = std::make_unique<RoutingMapImpl>();
  if (routing->LoadRoutingMap(std::move(data.routing_map_data), semantic->GetLineTable()) != MAP_OK) {
    ORV_ERROR(kTag) << "load routing map failed";
    return MAP_MISSING_ELEMENT;
  }
  // The converter is shared by the process; it is set only when the origin
  // moves (a first map at 0, 0, 0 therefore leaves it without an origin).
  const bool origin_moved = !Equal(data.header.origin, header_.origin);
  // After the swaps the locals hold the previous stores and release them on return. Locals are
  // destroyed in reverse order, so the old routing store goes before the semantic store whose line
  // table it was loaded with.
  semantic_map_.swap(semantic);
  routing_map_.swap(routing);
  header_ = std::move(data.header);
  last_road_.reset();  // a road of the previous map must not stand in for this one's
  if (origin_moved) CoordinateConverter::GetInstance().SetOrigin(header_.origin);
  return MAP_OK;
}

// Reads the whole file but uses just its origin: no integrity check runs, and header_ and both
// stores keep their content. Unlike InstallMap it sets the process-wide converter without
// comparing origins first.
int HDMapImpl::LoadMapOrigin(const std::string& path) {
  HDMapData data;
  const int status = LoadMapDataFromFile(path, &data);
  if (status == MAP_OK) CoordinateConverter::GetInstance().SetOrigin(data.header.origin);
  return status;
}

// ---- position queries ------------------------------------------------------------

SectionPtr HDMapImpl::GetCurrentSection(const PointENU_t& point) const {
  // This lookup and those that follow drop the store's status. The pointer starts out null and
  // stays so unless the store sets it, so null is the caller's sign that nothing was found.
  SectionPtr section;
  routing_map_->GetCurrentSection(point, &section);
  return section;
}

SectionPtr HDMapImpl::GetNearestSection(const PointENU_t& point) const {
  SectionPtr section;
  // The store's call also wants a place for the distance; this wrapper discards it.
  double distance = std::numeric_limits<double>::max();
  routing_map_->GetNearestSection(point, &section, &distance);
  return section;
}

JunctionPtr HDMapImpl::GetCurrentJunction(const PointENU_t& point) const {
  JunctionPtr junction;
  routing_map_->GetCurrentJunction(point, &junction);
  return junction;
}

JunctionPtr HDMapImpl::GetNearestJunction(const PointENU_t& point) const {
  JunctionPtr junction;
  double distance = std::numeric_limits<double>::max();
  routing_map_->GetNearestJunction(point, &junction, &distance);
  return junction;
}

RoadPtr HDMapImpl::GetCurrentRoad(const PointENU_t& point) const {
  RoadPtr road;
  routing_map_->GetCurrentRoad(point, &road);
  return road;
}

RoadPtr HDMapImpl::GetNearestRoad(const PointENU_t& point) const {
  RoadPtr road;
  double distance = std::numeric_limits<double>::max();
  routing_map_->GetNearestRoad(point, &road, &distance);
  return road;
}

LanePtr HDMapImpl::GetCurrentLane(const PointENU_t& point, SectionPtr hint) const {
  LanePtr lane;
  // The hint is handed on as given and may be null, which is how the width and distance methods
  // below call this.
  routing_map_->GetCurrentLane(point, &lane, std::move(hint));
  return lane;
}

LanePtr HDMapImpl::GetNearestLane(const PointENU_t& point, SectionPtr hint) const {
  LanePtr lane;
  routing_map_->GetNearestLane(point, &lane, std::move(hint));
  return lane;
}

JunctionPtr HDMapImpl::GetForwardNearestJunction(const PointENU_t& point, double heading,
                                                 const LanePtr& lane) const {
  JunctionPtr junction;
  double distance = std::numeric_limits<double>::max();
  routing_map_->GetForwardNearestJunction(point, heading, &junction, &distance, lane);
  return junction;
}

JunctionPtr HDMapImpl::GetBackwardNearestJunction(const PointENU_t& point, double heading,
                                                  const LanePtr& lane) const {
  JunctionPtr junction;
  double distance = std::numeric_limits<double>::max();
  routing_map_->GetBackwardNearestJunction(point, heading, &junction, &distance, lane);
  return junction;
}

// ---- lane geometry -----------------------------------------------------------------

int HDMapImpl::LaneLineGeo(const LanePtr& lane, LaneLineSide side, std::vector<PointENU_t>* output) const {
  // The checks come before output is touched, and it is assigned only once the line is found.
  // GetCenterPoint depends on this: it ignores the status and tests whether its list is still
  // empty.
  if (output == nullptr || !lane) {
    HDMAP_LOG_NULL_POINTER();
    return MAP_INVALID_INPUT;
  }
  // Binding to a const reference works whether the getters return a reference or a value, since a
  // temporary would live as long as id does.
  const std::string& id = side == LaneLineSide::kLeft    ? lane->GetLeftLineId()
                          : side == LaneLineSide::kRight ? lane->GetRightLineId()
                                                         : lane->GetCenterLineId();
  const auto line = semantic_map_->GetLineById(id);
  if (!line) {
    ORV_ERROR(kTag) << "can't find" << id;
    return MAP_MISSING_ELEMENT;
  }
  *output = line->GetGeometry();
  return MAP_OK;
}

int HDMapImpl::GetLeftLaneLineGeo(const LanePtr& lane, std::vector<PointENU_t>* output) const {
  return LaneLineGeo(lane, LaneLineSide::kLeft, output);
}

int HDMapImpl::GetRightLaneLineGeo(const LanePtr& lane, std::vector<PointENU_t>* output) const {
  return LaneLineGeo(lane, LaneLineSide::kRight, output);
}

int HDMapImpl::GetCenterLaneLineGeo(const LanePtr& lane, std::vector<PointENU_t>* output) const {
  return LaneLineGeo(lane, LaneLineSide::kCenter, output);
}

int HDMapImpl::GetCenterPoint(const LanePtr& lane, PointENU_t* output) const {
  if (output == nullptr) {
    HDMAP_LOG_NULL_POINTER();
    return MAP_INVALID_INPUT;
  }
  // No lane, no centre line or a line without points: nothing to take.
  std::vector<PointENU_t> points;
  LaneLineGeo(lane, LaneLineSide::kCenter, &points);
  // The middle is taken by index, not by length along the line, so unevenly spaced points shift
  // it. Five points give index 2, and four points also give index 2, the later of the two middle
  // ones.
  if (points.empty()) return MAP_MISSING_ELEMENT;
  *output = points[points.size() / 2];
  return MAP_OK;
}

int HDMapImpl::GetCenterPoint(const SectionPtr& section, PointENU_t* output) const {
  if (output == nullptr || !section) {
    HDMAP_LOG_NULL_POINTER();
    return MAP_INVALID_INPUT;
  }
  LaneList lanes;
  routing_map_->GetLanesBySection(section, &lanes);  // a missing lane shortens the list
  if (lanes.empty()) return MAP_MISSING_ELEMENT;
  // Picks the middle lane by index, as above for points: with four lanes the one at index 2. The
  // result lies on that lane's centre line, not necessarily halfway across the section.
  return GetCenterPoint(lanes[lanes.size() / 2], output);
}

int HDMapImpl::GetCenterPoint(const JunctionPtr& junction, PointENU_t* output) const {
  if (output == nullptr || !junction) {
    HDMAP_LOG_NULL_POINTER();
    return MAP_INVALID_INPUT;
  }
  // The centroid is two-dimensional, so the height of the result is set to 0 and carries no map
  // information.
  const Vec2d& centroid = junction->GetPoly2d().centroid();
  *output = PointENU_t{centroid.x(), centroid.y(), 0.0};
  return MAP_OK;
}

// ---- turn lanes ----------------------------------------------------------------------

int HDMapImpl::TurnLanes(const LanePtr& lane, TurnLink turn, LaneList* output) const {
  if (output == nullptr || !lane) {
    HDMAP_LOG_NULL_POINTER();
    return MAP_INVALID_INPUT;
  }
  LaneLinkList links;
  // The status is not looked at: if no links come back, the result is an empty list and MAP_OK.
  // Callers have to test the list to learn whether such a turn exists.
  routing_map_->GetSuccessors(lane, &links);
  output->clear();
  for (const auto& link : links) {
    // Keeps only links that start at this very lane and carry the wanted turn. A link whose target
    // lane can't be found is logged and left out, and the call still succeeds.
    if (link->GetFromLaneId() != lane->GetId() || link->GetTurnLink() != turn) continue;
    auto to = routing_map_->GetLaneById(link->GetToLaneId());
    if (to) {
      output->push_back(std::move(to));
    } else {
      ORV_FILE_DEBUG(kTag) << "can't find " << link->GetToLaneId();
    }
  }
  return MAP_OK;
}

int HDMapImpl::GetGoStraightLanes(const LanePtr& lane, LaneList* output) const {
  return TurnLanes(lane, TURN_LINK_STRAIGHT, output);
}

int HDMapImpl::GetTurnLeftLanes(const LanePtr& lane, LaneList* output) const {
  return TurnLanes(lane, TURN_LINK_LEFT, output);
}

int HDMapImpl::GetTurnRightLanes(const LanePtr& lane, LaneList* output) const {
  return TurnLanes(lane, TURN_LINK_RIGHT, output);
}

int HDMapImpl::GetTurnLeftAroundLanes(const LanePtr& lane, LaneList* output) const {
  return TurnLanes(lane, TURN_LINK_LEFT_AROUND, output);
}

int HDMapImpl::GetTurnRightAroundLanes(const LanePtr& lane, LaneList* output) const {
  return TurnLanes(lane, TURN_LINK_RIGHT_AROUND, output);
}


// ---- lines and distances along the lane ------------------------------------------

LinePtr HDMapImpl::GetLeftLaneLine(const LanePtr& lane) const {
  if (!lane) {
    ORV_ERROR(kTag) << "input lane is nullptr";
    return nullptr;
  }
  return semantic_map_->GetLineById(lane->GetLeftLineId());
}

LinePtr HDMapImpl::GetRightLaneLine(const LanePtr& lane) const {
  if (!lane) {
    ORV_ERROR(kTag) << "input lane is nullptr";
    return nullptr;
  }
  return semantic_map_->GetLineById(lane->GetRightLineId());
}

LinePtr HDMapImpl::GetCenterLaneLine(const LanePtr& lane) const {
  if (!lane) {
    ORV_ERROR(kTag) << "input lane is nullptr";
    return nullptr;
  }
  return semantic_map_->GetLineById(lane->GetCenterLineId());
}

LinePtr HDMapImpl::GetLeftSectionBound(const SectionPtr& section) const {
  if (!section) {
    ORV_ERROR(kTag) << "section is nullptr";
    return nullptr;
  }
  return semantic_map_->GetLineById(section->GetLeftBoundId());
}

LinePtr HDMapImpl::GetRightSectionBound(const SectionPtr& section) const {
  if (!section) {
    ORV_ERROR(kTag) << "section is nullptr";
    return nullptr;
  }
  return semantic_map_->GetLineById(section->GetRightBoundId());
}

bool HDMapImpl::IsAlongTheLane(const PointENU_t& point, double heading, const LanePtr& lane) const {
  if (!lane) {
    ORV_ERROR(kTag) << "input lane is nullptr";
    return false;
  }
  const auto center = GetCenterLaneLine(lane);
  if (!center) {
    ORV_ERROR(kTag) << "can't find " << lane->GetCenterLineId() << At{point};
    return false;
  }
  // The limit is inclusive, so a heading exactly at right angles to the centre line still counts
  // as along the lane.
  return HeadingGap(heading, center->GetHeading(point)) <= kHalfPi;
}

// Appends to output without clearing it, so a caller wanting a fresh list must empty it first, as
// GetRangeLines does. On an error the lines gathered so far stay in the list. A section with n
// lanes adds 2n + 1 lines; three lanes give left, center, left, center, left, center, right, seven
// in all.
int HDMapImpl::GetLaneLinesBySections(const SectionList& sections, LineList* output) const {
  if (output == nullptr) {
    HDMAP_LOG_NULL_POINTER();
    return MAP_INVALID_INPUT;
  }
  // Left and centre line of every lane, then the right line of the last lane:
  // each boundary between neighbouring lanes once.
  for (const auto& section : sections) {
    if (!section) {
      HDMAP_LOG_NULL_POINTER();
      return MAP_INVALID_INPUT;
    }
    // back() further down needs a lane, so an empty section ends the call here.
    const auto& lane_ids = section->GetLaneIds();
    if (lane_ids.empty()) {
      ORV_ERROR(kTag) << section->GetId() << " doesn't have lane";
      return MAP_MISSING_ELEMENT;
    }
    for (const auto& lane_id : lane_ids) {
      const auto lane = routing_map_->GetLaneById(lane_id);
      if (!lane) {
        ORV_ERROR(kTag) << "can't find " << lane_id;
        return MAP_MISSING_ELEMENT;
      }
      auto left = semantic_map_->GetLineById(lane->GetLeftLineId());
      if (!left) {
        ORV_ERROR(kTag) << "can't find " << lane->GetLeftLineId();
        return MAP_MISSING_ELEMENT;
      }
      output->push_back(std::move(left));
      auto center = semantic_map_->GetLineById(lane->GetCenterLineId());
      if (!center) {
        ORV_ERROR(kTag) << "can't find " << lane->GetCenterLineId();
        return MAP_MISSING_ELEMENT;
      }
      output->push_back(std::move(center));
    }
    const auto last = routing_map_->GetLaneById(lane_ids.back());
    if (!last) {
      ORV_ERROR(kTag) << "can't find " << lane_ids.back();
      return MAP_MISSING_ELEMENT;
    }
    auto right = semantic_map_->GetLineById(last->GetRightLineId());
    if (!right) {
      ORV_ERROR(kTag) << "can't find " << last->GetRightLineId();
      return MAP_MISSING_ELEMENT;
    }
    output->push_back(std::move(right));
  }
  return MAP_OK;
}

int HDMapImpl::GetRangeLines(const PointENU_t& point, double radius, LineList* output) const {
  if (output == nullptr) {
    HDMAP_LOG_NULL_POINTER();
    return MAP_INVALID_INPUT;
  }
  SectionList sections;
  if (routing_map_->GetRangeSections(point, radius, &sections) != MAP_OK) {
    ORV_ERROR(kTag) << "get range sections failed";
    return MAP_MISSING_ELEMENT;
  }
  // Cleared only after the section query succeeded; if that query fails, the caller's list is
  // unchanged.
  output->clear();
  return GetLaneLinesBySections(sections, output);
}

double HDMapImpl::GetCurrentLaneWidth(const PointENU_t& point, LanePtr lane) const {
  if (!lane) lane = GetCurrentLane(point, nullptr);
  if (!lane) {
    ORV_DEBUG(kTag) << "vehicle at (" << point.x << ", " << point.y << ") doesn't at any lane";
    // A width can't sensibly be negative, so -1.0 marks "no lane" and must be tested before the
    // number is used.
    return -1.0;
  }
  // A missing centre line gives -1.0 with the width's own error line.
  return lane->GetWidth(point, GetCenterLaneLine(lane));
}

// A null lane means "the lane under the point". This rule holds for the distance methods below
// too, and each gives kMaxDistance when there is no lane or its line is missing.
double HDMapImpl::Dis2LeftLaneLine(const PointENU_t& point, LanePtr lane) const {
  if (!lane) lane = GetCurrentLane(point, nullptr);
  if (!lane) {
    ORV_DEBUG(kTag) << "vehicle doesn't at any lane " << At{point};
    return kMaxDistance;
  }
  const auto line = GetLeftLaneLine(lane);
  if (!line) {
    ORV_ERROR(kTag) << "can't find " << lane->GetLeftLineId();
    return kMaxDistance;
  }
  return line->Distance2Point(point);
}

double HDMapImpl::Dis2RightLaneLine(const PointENU_t& point, LanePtr lane) const {
  if (!lane) lane = GetCurrentLane(point, nullptr);
  if (!lane) {
    ORV_DEBUG(kTag) << "don't in any lane " << At{point};
    return kMaxDistance;
  }
  const auto line = GetRightLaneLine(lane);
  if (!line) {
    ORV_ERROR(kTag) << "can't find " << lane->GetRightLineId() << At{point};
    return kMaxDistance;
  }
  return line->Distance2Point(point);
}

double HDMapImpl::Dis2LaneEnd(const PointENU_t& point, LanePtr lane) const {
  if (!lane) lane = GetCurrentLane(point, nullptr);
  if (!lane) {
    ORV_DEBUG(kTag) << "don't at lane" << At{point};
    return kMaxDistance;
  }
  const auto center = GetCenterLaneLine(lane);
  if (!center) {
    ORV_ERROR(kTag) << "can't find " << lane->GetCenterLineId() << At{point};
    return kMaxDistance;
  }
  return center->GetRemainLength(point);
}

// Length of the lane minus what remains ahead: a lane of length 50 with 20 left to its end gives
// 30.
double HDMapImpl::Dis2LaneBegin(const PointENU_t& point, LanePtr lane) const {
  if (!lane) lane = GetCurrentLane(point, nullptr);
  if (!lane) return kMaxDistance;
  const double to_end = Dis2LaneEnd(point, lane);
  // Without this test the sentinel would be subtracted from the length and come out as a huge
  // negative distance that callers can't recognise.
  if (to_end == kMaxDistance) return kMaxDistance;
  return lane->GetLength() - to_end;
}

// Finds the section, then its road, then the section's place in that road. With a lane given, the
// section comes from the lane and the point serves just for logging. MAP_OK alone does not mean a
// place was found: place->sections may still be null, so callers test both.
int HDMapImpl::PlaceAlongRoad(const PointENU_t& point, const LanePtr& lane, SectionPtr* section,
                              RoutingMapImpl::RoadPlace* place) const {
  *section = lane ? routing_map_->GetSectionById(lane->GetSectionId()) : GetCurrentSection(point);
  if (!*section) {
    ORV_DEBUG(kTag) << "don't at any section" << At{point};
    return MAP_MISSING_ELEMENT;
  }
  const auto road = routing_map_->GetRoadById((*section)->GetRoadId());
  if (!road) {
    ORV_ERROR(kTag) << "can't find " << (*section)->GetRoadId();
    return MAP_MISSING_ELEMENT;
  }
  *place = routing_map_->GetRoadPlace(**section);
  if (place->sections == nullptr) {
    ORV_ERROR(kTag) << "don't find " << (*section)->GetId() << " in " << road->GetId();
  }
  return MAP_OK;
}

int HDMapImpl::SectionIdsAlongRoad(const PointENU_t& point, std::vector<std::string>* output, const LanePtr& lane,
                                   bool forward) const {
  if (output == nullptr) {
    HDMAP_LOG_NULL_POINTER();
    return MAP_INVALID_INPUT;
  }
  output->clear();
  SectionPtr section;
  RoutingMapImpl::RoadPlace place;
  const int status = PlaceAlongRoad(point, lane, &section, &place);
  if (status != MAP_OK || place.sections == nullptr) return status;
  // The road is looked up again without a null check because PlaceAlongRoad has just found it by
  // the same id.
  const auto& ids = routing_map_->GetRoadById(section->GetRoadId())->GetSectionIds();
  if (forward) {
    // Starts one past place.first. In a road of five sections with first 1, the result is indexes
    // 2, 3 and 4; for the last section the range is empty.
    output->assign(ids.begin() + static_cast<std::ptrdiff_t>(place.first) + 1, ids.end());
  } else {
    // Skipping size - last entries from the back lands on index last - 1. With five sections and
    // last 3, two are skipped and the result is indexes 2, 1, 0; last 0 gives an empty list.
    output->assign(ids.rbegin() + static_cast<std::ptrdiff_t>(ids.size() - place.last), ids.rend());  // nearest first
  }
  return MAP_OK;
}

int HDMapImpl::GetForwardSectionIds(const PointENU_t& point, std::vector<std::string>* output,
                                    const LanePtr& lane) const {
  return SectionIdsAlongRoad(point, output, lane, true);
}

int HDMapImpl::GetBackwardSectionIds(const PointENU_t& point, std::vector<std::string>* output,
                                     const LanePtr& lane) const {
  return SectionIdsAlongRoad(point, output, lane, false);
}

// Starts with the distance inside the current lane and adds the lengths of the sections beyond it.
// With section lengths 40, 50 and 30, the point in the middle one and 20 left in its lane, the
// road end is 20 + 30 = 50 away. If the lane is 50 long, the road begin is 30 + 40 = 70 away.
double HDMapImpl::Dis2RoadEndOrBegin(const PointENU_t& point, const LanePtr& lane, bool end) const {
  double distance = end ? Dis2LaneEnd(point, lane) : Dis2LaneBegin(point, lane);
  if (distance == kMaxDistance) {
    ORV_DEBUG(kTag) << "don't at any lane" << At{point};
    return kMaxDistance;
  }
  SectionPtr section;
  RoutingMapImpl::RoadPlace place;
  // When the section can't be placed in a road, the distance within the lane alone is returned
  // rather than the sentinel.
  if (PlaceAlongRoad(point, lane, &section, &place) != MAP_OK || place.sections == nullptr) return distance;
  // The sections beyond this one, nearest first, added one by one in that
  // order (the order fixes the rounding of the sum).
  const std::vector<const Section*>& sections = *place.sections;
  // An entry may be null for a section id that was not found; it is logged and adds no length. The
  // log line uses k on the road's id list, so that list and the sections must run in parallel.
  auto add = [&](std::size_t k) {
    if (sections[k] != nullptr) {
      distance += sections[k]->GetLength();
    } else {
      ORV_FILE_DEBUG(kTag) << "can't find " << routing_map_->GetRoadById(section->GetRoadId())->GetSectionIds()[k]
                           << At{point};
    }
  };
  if (end) {
    for (std::size_t k = place.first + 1; k < sections.size(); ++k) add(k);
  } else {
    // Testing before decrementing visits last - 1 down to 0 and stops without wrapping the
    // unsigned index. With last 0 the body never runs.
    for (std::size_t k = place.last; k-- > 0;) add(k);
  }
  return distance;
}

double HDMapImpl::Dis2RoadEnd(const PointENU_t& point, const LanePtr& lane) const {
  return Dis2RoadEndOrBegin(point, lane, true);
}

double HDMapImpl::Dis2RoadBegin(const PointENU_t& point, LanePtr lane) const {
  return Dis2RoadEndOrBegin(point, lane, false);
}

double HDMapImpl::Dis2ForwardJunction(const PointENU_t& point, double heading, const LanePtr& lane) const {
  JunctionPtr junction;
  // Preset to the sentinel, so that is what the caller gets if the store finds no junction and
  // leaves the value alone.
  double distance = kMaxDistance;
  routing_map_->GetForwardNearestJunction(point, heading, &junction, &distance, lane);
  return distance;
}

double HDMapImpl::Dis2BackwardJunction(const PointENU_t& point, double heading, const LanePtr& lane) const {
  JunctionPtr junction;
  double distance = kMaxDistance;
  routing_map_->GetBackwardNearestJunction(point, heading, &junction, &distance, lane);
  return distance;
}

// ---- junction guidance -------------------------------------------------------------

int HDMapImpl::QueryNearestRefLines(const PointENU_t& point, double heading, JunctionPtr junction,
                                    double max_heading_gap, double max_distance, std::size_t max_count,
                                    LaneLinkList* output) const {
  if (output == nullptr) {
    HDMAP_LOG_NULL_POINTER();
    return MAP_INVALID_INPUT;
  }
  // An explicit junction wins; the point is used to find one only when none is given. Output is
  // still untouched if that search fails.
  if (!junction) junction = GetCurrentJunction(point);
  if (!junction) {
    ORV_DEBUG(kTag) << "vehicle don't at any junction";
    return MAP_MISSING_ELEMENT;
  }
  output->clear();
  LaneLinkList links;
  if (routing_map_->GetLaneLinkOfJunction(junction, &links) != MAP_OK) return MAP_MISSING_ELEMENT;
  std::unordered_map<std::string, double> distances;
  for (const auto& link : links) {
    const auto line = semantic_map_->GetLineById(link->GetRefLineId());
    if (!line) {
      // A link into a waiting area may lack a reference line and is passed over. For other links a
      // missing line ends the query, and output may then already hold some links.
      if (routing_map_->IsIntoWaiting(link)) continue;
      ORV_ERROR(kTag) << "can't find " << link->GetRefLineId();
      return MAP_MISSING_ELEMENT;
    }
    // Both limits are inclusive: a link exactly at the largest gap or distance is kept.
    if (HeadingGap(heading, line->GetHeading(point)) > max_heading_gap) continue;
    const double distance = line->Distance2Point(point);
    if (distance > max_distance) continue;
    // Each link pushed to output gets its entry here first, so the at() calls in the sort below
    // always find their key.
    distances[link->GetId()] = distance;
    output->push_back(link);
  }
  // The stable sort keeps links at equal distance in the junction's own order, so results are
  // repeatable. Distances 4.0, 1.5 and 1.5 with max_count 2 leave the two links at 1.5, in the
  // order they came.
  std::stable_sort(output->begin(), output->end(), [&distances](const LaneLinkPtr& a, const LaneLinkPtr& b) {
    return distances.at(a->GetId()) < distances.at(b->GetId());
  });
  // Cutting must follow the sort, or nearer links late in the list would be lost. The size test
  // also keeps resize from padding a short list with null links.
  if (output->size() > max_count) output->resize(max_count);
  return MAP_OK;
}

StopLinePtr HDMapImpl::GetForwardNearestStopLine(const PointENU_t& point, double heading,
                                                 const LanePtr& lane) const {
  const RoadPtr road = lane ? routing_map_->GetRoadById(lane->GetRoadId()) : GetCurrentRoad(point);
  if (!road) {
    ORV_DEBUG(kTag) << "vehicle doesn't at any road" << At{point};
    return nullptr;
  }
  const auto ids = road->GetStopLineIds();
  if (ids.empty()) {
    ORV_FILE_DEBUG(kTag) << road->GetId() << " doesn't contain stoplines";
    return nullptr;
  }
  const Vec2d p(point.x, point.y);
  StopLinePtr nearest;
  double best = kMaxDistance;
  for (const auto& id : ids) {
    auto stop_line = semantic_map_->GetStopLineById(id);
    if (!stop_line) {
      ORV_FILE_DEBUG(kTag) << road->GetId() << " can't find " << id;
      continue;
    }
    // A stop line counts as ahead if the heading towards it from the point is within a quarter
    // turn of the given heading, the limit included.
    if (HeadingGap(heading, stop_line->GetPoly2d().HeadingFrom(p)) > kHalfPi) continue;
    const double distance = stop_line->GetPoly2d().DistanceTo(p);
    // The strict comparison keeps the first of several equally near stop lines.
    if (distance < best) {
      best = distance;
      nearest = std::move(stop_line);
    }
  }
  return nearest;
}

double HDMapImpl::Dis2ForwardStopLine(const PointENU_t& point, double heading, const LanePtr& lane) const {
  const auto stop_line = GetForwardNearestStopLine(point, heading, lane);
  if (!stop_line) {
    ORV_FILE_DEBUG(kTag) << "there is no forward stopline " << (lane ? lane->GetRoadId() : std::string());
    return kMaxDistance;
  }
  return stop_line->GetPoly2d().DistanceTo(Vec2d(point.x, point.y));
}

LinePtr HDMapImpl::GetRefLine(const LaneLinkPtr& link) const {
  if (!link) {
    ORV_DEBUG(kTag) << "input lane link is nullptr";
    return nullptr;
  }
  // A link may have no reference line at all, which is only a debug matter. An id that is set but
  // can't be found also gives null, so callers who care must look at the id, as
  // GetRefLinesByLaneLinks does.
  if (link->GetRefLineId().empty()) {
    ORV_FILE_DEBUG(kTag) << "input lane link doesn't contain refline";
    return nullptr;
  }
  return semantic_map_->GetLineById(link->GetRefLineId());
}

// Output can be shorter than links, because links without a usable line are left out, so the two
// lists can't be matched by index. Only a null link ends the call early; an id that can't be found
// is logged and the call still returns MAP_OK.
int HDMapImpl::GetRefLinesByLaneLinks(const LaneLinkList& links, LineList* output) const {
  if (output == nullptr) {
    HDMAP_LOG_NULL_POINTER();
    return MAP_INVALID_INPUT;
  }
  output->clear();
  for (const auto& link : links) {
    if (!link) {
      ORV_ERROR(kTag) << "input lane link is nullptr";
      return MAP_MISSING_ELEMENT;
    }
    auto line = GetRefLine(link);
    if (line) {
      output->push_back(std::move(line));
    } else if (!link->GetRefLineId().empty()) {
      ORV_ERROR(kTag) << "can't find " << link->GetRefLineId() << " of " << link->GetId();
    }
  }
  return MAP_OK;
}

int HDMapImpl::RefLinesByLinks(const LanePtr& lane, LineList* output, bool successors) const {
  if (output == nullptr) {
    HDMAP_LOG_NULL_POINTER();
    return MAP_INVALID_INPUT;
  }
  LaneLinkList links;
  const int status =
      successors ? routing_map_->GetSuccessors(lane, &links) : routing_map_->GetPredecessors(lane, &links);
  if (status != MAP_OK) {
    ORV_ERROR(kTag) << (successors ? "get successors failed" : "get predecessor failed");
    return MAP_MISSING_ELEMENT;
  }
  if (GetRefLinesByLaneLinks(links, output) != MAP_OK) {
    ORV_ERROR(kTag) << "Get ReflinesByLanelinks failed";
    return MAP_MISSING_ELEMENT;
  }
  return MAP_OK;
}

int HDMapImpl::GetRefLinesByPredecessor(const LanePtr& lane, LineList* output) const {
  return RefLinesByLinks(lane, output, false);
}

int HDMapImpl::GetRefLinesBySuccessor(const LanePtr& lane, LineList* output) const {
  return RefLinesByLinks(lane, output, true);
}

// Not const because it remembers the road it used in last_road_, so the answer can depend on
// earlier calls.
int HDMapImpl::GetForwardGroupTrafficLights(const PointENU_t& point, GroupTrafficLightList* output,
                                            const LanePtr& lane) {
  if (output == nullptr) {
    HDMAP_LOG_NULL_POINTER();
    return MAP_INVALID_INPUT;
  }
  RoadPtr road = lane ? routing_map_->GetRoadById(lane->GetRoadId()) : GetCurrentRoad(point);
  // Off any road, the road of the last successful call stands in. It is null before the first such
  // call and after a new map is installed.
  if (!road) road = last_road_;
  if (!road) {
    ORV_DEBUG(kTag) << "vehicle doesn't at any road" << At{point};
    return MAP_MISSING_ELEMENT;
  }
  if (road->GetType() == ROAD_TYPE_WAITING) {
    // A waiting area is governed by the lights of the road that leads into it.
    RoadLinkList links;
    // Takes the first predecessor road that can be found. If there is none, road stays the waiting
    // area and its own light groups are used.
    routing_map_->GetPredecessors(road, &links);
    for (const auto& link : links) {
      auto from = routing_map_->GetRoadById(link->GetFromRoadId());
      if (from) {
        road = std::move(from);
        break;
      }
    }
  }
  output->clear();
  const auto ids = road->GetGroupTLIds();
  if (ids.empty()) {
    ORV_FILE_DEBUG(kTag) << road->GetId() << " doesn't contain group traffic_lights";
  }
  for (const auto& id : ids) {
    auto group = routing_map_->GetGroupTrafficLightById(id);
    if (group) {
      output->push_back(std::move(group));
    } else {
      ORV_FILE_DEBUG(kTag) << road->GetId() << "can't find " << id;
    }
  }
  // For a waiting area this stores the road that replaced it, so a later fallback starts from the
  // road whose lights were reported.
  last_road_ = std::move(road);
  return MAP_OK;
}

// ---- sub-map -------------------------------------------------------------------------

int HDMapImpl::GetRangeHDMapData(const PointENU_t& point, HDMapData* output, double radius) const {
  if (output == nullptr) {
    HDMAP_LOG_NULL_POINTER();
    return MAP_INVALID_INPUT;
  }
  // Exactly -1.0 asks for the configured range; another negative radius is passed on as it is. The
  // range serves as a radius here, whereas ComputeFreeSpace takes it as the full side of its
  // window.
  if (radius == -1.0) radius = param_.range;
  // The header is written at once, while the map data is gathered in locals and moved over at the
  // end. After a failure output therefore has the new header next to its old data.
  output->header = header_;
  RoutingMapData routing;
  SemanticMapData semantic;
  auto fail = [&point](const char* text) {
    ORV_ERROR(kTag) << text << At{point};
    return MAP_MISSING_ELEMENT;
  };

  SectionList sections;
  if (GetRangeSections(point, radius, &sections) != MAP_OK) return fail("get range sections failed at ");
  LaneList lanes;
  if (GetLanesBySections(sections, &lanes) != MAP_OK) return fail("get range lanes failed at ");
  RoadList roads;
  if (GetRoadsBySections(sections, &roads) != MAP_OK) return fail("get range roads failed at ");
  LaneLinkList lane_links;
  if (GetLaneLinkByLanes(lanes, &lane_links) != MAP_OK) return fail("get range lane link failed at ");
  SectionLinkList section_links;
  if (GetSectionLinkBySections(sections, &section_links) != MAP_OK) {
    return fail("get range section link failed at ");
  }
  GroupTrafficLightList groups;
  if (routing_map_->GetGroupTLsBySections(sections, &groups) != MAP_OK) {
    return fail("get range group traffic lights failed at ");
  }
  RoadLinkList road_links;
  if (GetRoadLinkByRoads(roads, &road_links) != MAP_OK) return fail("get range road link failed at ");
  JunctionList junctions;
  if (GetRangeJunctions(point, radius, &junctions) != MAP_OK) return fail("get range junctions failed at ");
  routing.sections = DataOf(sections);
  routing.lanes = DataOf(lanes);
  routing.roads = DataOf(roads);
  routing.lane_links = DataOf(lane_links);
  routing.section_links = DataOf(section_links);
  routing.group_traffic_lights = DataOf(groups);
  routing.road_links = DataOf(road_links);
  routing.junctions = DataOf(junctions);

  LineList lines;
  // Strict: a section without lanes, or one missing lane or line, fails the whole sub-map. The
  // reference lines below are lenient and an unknown id is merely logged.
  if (GetLaneLinesBySections(sections, &lines) != MAP_OK) return fail("get range lane lines failed at ");
  LineList ref_lines;
  if (GetRefLinesByLaneLinks(lane_links, &ref_lines) != MAP_OK) return fail("get range ref_lines failed at ");
  // Lane lines and reference lines share one list, with no removal of duplicates.
  lines.insert(lines.end(), ref_lines.begin(), ref_lines.end());
  semantic.lines = DataOf(lines);

  std::vector<TrafficLightPtr> traffic_lights;
  if (GetRangeTrafficLights(point, radius, &traffic_lights) != MAP_OK) {
    return fail("get range traffic_lights failed at ");
  }
  semantic.traffic_lights = DataOf(traffic_lights);
  std::vector<StopLinePtr> stop_lines;
  if (GetRangeStopLines(point, radius, &stop_lines) != MAP_OK) return fail("get range stop_lines failed at ");
  semantic.stop_lines = DataOf(stop_lines);
  std::vector<SidewalkPtr> sidewalks;
  if (GetRangeSidewalks(point, radius, &sidewalks) != MAP_OK) return fail("get range side_walks failed at ");
  semantic.sidewalks = DataOf(sidewalks);
  std::vector<PolePtr> poles;
  if (GetRangePoles(point, radius, &poles) != MAP_OK) return fail("get range poles failed at ");
  semantic.poles = DataOf(poles);
  std::vector<RoadMarkerPtr> road_markers;
  if (GetRangeRoadMarkers(point, radius, &road_markers) != MAP_OK) {
    return fail("get range road_markers failed at ");
  }
  semantic.road_markers = DataOf(road_markers);
  std::vector<CrosswalkPtr> crosswalks;
  if (GetRangeCrosswalks(point, radius, &crosswalks) != MAP_OK) return fail("get range crosswalks failed at ");
  semantic.crosswalks = DataOf(crosswalks);
  std::vector<ParkAreaPtr> park_areas;
  if (GetRangeParkAreas(point, radius, &park_areas) != MAP_OK) return fail("get range park_areas failed at ");
  semantic.park_areas = DataOf(park_areas);
  std::vector<GuideSignPtr> guide_signs;
  if (GetRangeGuideSigns(point, radius, &guide_signs) != MAP_OK) return fail("get range guide_signs failed at ");
  semantic.guide_signs = DataOf(guide_signs);
  std::vector<ObstaclePtr> obstacles;
  if (GetRangeObstacles(point, radius, &obstacles) != MAP_OK) return fail("get range obstacles failed at ");
  semantic.obstacles = DataOf(obstacles);

  output->routing_map_data = std::move(routing);
  output->semantic_map_data = std::move(semantic);
  return MAP_OK;
}

// ---- free space ----------------------------------------------------------------------

int HDMapImpl::ComputeFreeSpace(const PointENU_t& point, double heading) {
  const double range = param_.range;
  const double resolution = param_.resolution;
  // The window side in pixels must be a positive int: a non-positive (or NaN)
  // range or resolution, or a ratio beyond an int, is refused.
  if (!(range > 0.0) || !(resolution > 0.0) || !(range / resolution < static_cast<double>(INT_MAX)) ||
      static_cast<int>(range / resolution) < 1) {
    ORV_ERROR(kTag) << "free space needs a positive range and resolution, got " << range << " and " << resolution;
    return MAP_INVALID_INPUT;
  }
  // The cast drops a partial pixel: range 100 at resolution 0.3 gives 333. The checks above had to
  // compare the ratio as a double first, because converting a value too large for an int is
  // undefined.
  const int size = static_cast<int>(range / resolution);
  const FreeSpaceFrame frame{point.x, point.y, std::cos(heading), std::sin(heading), range * 0.5, resolution};
  // Starts all black, meaning not free. One 8-bit channel is a format that both the fill and the
  // contour search accept.
  cv::Mat image = cv::Mat::zeros(size, size, CV_8UC1);

  std::vector<std::vector<cv::Point>> polygons;
  SectionList sections;
  GetAllSection(&sections);
  for (const auto& section : sections) AddPixelPolygon(frame, section->GetPoly2d(), &polygons);
  cv::fillPoly(image, polygons, cv::Scalar(255), cv::LINE_8, 0);

  // Without emptying the list, the next fill would paint the sections again. Junctions get a fill
  // of their own because fillPoly applies an even-odd rule to the polygons of one call, so a
  // section and a junction that overlap would cancel out there.
  polygons.clear();
  JunctionList junctions;
  GetAllJunction(&junctions);
  for (const auto& junction : junctions) AddPixelPolygon(frame, junction->GetPoly2d(), &polygons);
  cv::fillPoly(image, polygons, cv::Scalar(255), cv::LINE_8, 0);

  // Obstacles must be painted last, since black then overrides the road areas beneath them.
  // Emptying the list matters even more here: leftover junctions would be painted black as well.
  polygons.clear();
  std::vector<ObstaclePtr> obstacles;
  GetAllObstacle(&obstacles);
  for (const auto& obstacle : obstacles) AddPixelPolygon(frame, obstacle->GetPoly2d(), &polygons);
  cv::fillPoly(image, polygons, cv::Scalar(0), cv::LINE_8, 0);

  // The cache is replaced only from this point on, so a call refused for its parameters leaves the
  // previous contours available.
  free_space_contours_.clear();
  free_space_hierarchy_.clear();
  std::vector<std::vector<cv::Point>> contours;
  // RETR_CCOMP yields two levels, outer borders and the holes in them, so an obstacle inside the
  // road shows up as a hole. CHAIN_APPROX_NONE keeps every border pixel instead of just the
  // corners. The hierarchy refers to contours by index, so the loop below must keep their order
  // and number.
  cv::findContours(image, contours, free_space_hierarchy_, cv::RETR_CCOMP, cv::CHAIN_APPROX_NONE, cv::Point(0, 0));
  free_space_contours_.reserve(contours.size());
  for (const auto& contour : contours) {
    std::vector<cv::Point2f> points;
    points.reserve(contour.size());
    for (const auto& pixel : contour) points.push_back(frame.ToMap(pixel));
    free_space_contours_.push_back(std::move(points));
  }
  return MAP_OK;
}

// Copies out what the last successful ComputeFreeSpace cached, in map coordinates. Before such a
// call both lists come back empty, still with MAP_OK.
int HDMapImpl::GetFreeSpace(std::vector<std::vector<cv::Point2f>>* contours,
                            std::vector<cv::Vec4i>* hierarchy) const {
  if (contours == nullptr || hierarchy == nullptr) {
    HDMAP_LOG_NULL_POINTER();
    return MAP_INVALID_INPUT;
  }
  *hierarchy = free_space_hierarchy_;
  *contours = free_space_contours_;
  return MAP_OK;
}

// Gives the cached contours relative to a pose, x ahead and y to the left. The pose may differ
// from the one used in ComputeFreeSpace, since the cache is in map coordinates; the window itself
// is not recomputed.
int HDMapImpl::GetVehicleCoorFreeSpace(const PointENU_t& point, double heading,
                                       std::vector<std::vector<cv::Point2f>>* contours,
                                       std::vector<cv::Vec4i>* hierarchy) const {
  if (contours == nullptr || hierarchy == nullptr) {
    HDMAP_LOG_NULL_POINTER();
    return MAP_INVALID_INPUT;
  }
  *hierarchy = free_space_hierarchy_;
  const double c = std::cos(heading);
  const double s = std::sin(heading);
  contours->clear();
  contours->reserve(free_space_contours_.size());
  for (const auto& contour : free_space_contours_) {
    std::vector<cv::Point2f> points;
    points.reserve(contour.size());
    for (const auto& p : contour) {
      const double dx = p.x - point.x;
      const double dy = p.y - point.y;
      // Rotates the offset by minus the heading. At (10, 20) with heading pi / 2, the map point
      // (10, 25) has dx 0 and dy 5 and becomes about (5, 0), straight ahead.
      points.emplace_back(static_cast<float>(c * dx + s * dy), static_cast<float>(c * dy - s * dx));
    }
    contours->push_back(std::move(points));
  }
  return MAP_OK;
}

}  // namespace hdm
}  // namespace orvanta
