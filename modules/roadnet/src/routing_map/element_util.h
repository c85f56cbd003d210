// Helpers shared by the routing elements.
#pragma once

#include <string>
#include <vector>

#include "roadnet/polygon2d.h"
#include "roadnet/semantic_map/line.h"

namespace orvanta {
namespace hdm {

/// Copies of the ids that contain `text` anywhere, in stored order.
std::vector<std::string> FilterIds(const std::vector<std::string>& ids, const char* text);

/// Ring of a strip between two boundary lines: the left line first to last,
/// then the right line last to first; closed implicitly.
std::vector<Vec2d> StripRing(const Line& left, const Line& right);

/// Mean of the first (or last) points of two lines, coordinate by coordinate
/// with z. A line without points contributes nothing: with one empty line the
/// other's point is taken, with two the result is (0, 0, 0).
PointENU_t MeanOfEnds(const Line& left, const Line& right, bool last);

}  // namespace hdm
}  // namespace orvanta
