// The semantic map's road objects: each holds its map-file record and a plane
// shape built from the record's geometry at construction. Stop lines and poles
// are open polylines, every other kind a closed polygon.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "roadnet/map_data.h"
#include "roadnet/polygon2d.h"

namespace orvanta {
namespace hdm {

/// Plane points (x, y) of a geometry, in order.
std::vector<Vec2d> PlanePoints(const std::vector<PointENU_t>& geometry);

/// Record plus shape; the kinds below differ only in record, shape and a few
/// accessors.
template <class Data, class Shape>
class ShapedObject {
 public:
  using DataType = Data;
  using ShapeType = Shape;

  explicit ShapedObject(const Data& data) : data_(data), shape_(PlanePoints(data_.geometry)) {}
  explicit ShapedObject(Data&& data) : data_(std::move(data)), shape_(PlanePoints(data_.geometry)) {}

  const Data& GetData() const { return data_; }
  const std::string& GetId() const { return data_.id; }
  const Shape& GetPoly2d() const { return shape_; }

 private:
  Data data_;
  Shape shape_;
};

class GuideSign : public ShapedObject<GuideSignData, Polygon2d> {
 public:
  using ShapedObject::ShapedObject;
  const std::string& GetType() const { return GetData().type; }
};

class TrafficLight : public ShapedObject<TrafficLightData, Polygon2d> {
 public:
  using ShapedObject::ShapedObject;
  const std::string& GetType() const { return GetData().type; }
};

class Crosswalk : public ShapedObject<CrosswalkData, Polygon2d> {
 public:
  using ShapedObject::ShapedObject;
  const std::vector<std::string>& GetContainIds() const { return GetData().contain_ids; }
};

class Obstacle : public ShapedObject<ObjectData, Polygon2d> {
 public:
  using ShapedObject::ShapedObject;
};

class Sidewalk : public ShapedObject<ObjectData, Polygon2d> {
 public:
  using ShapedObject::ShapedObject;
};

class RoadMarker : public ShapedObject<ObjectData, Polygon2d> {
 public:
  using ShapedObject::ShapedObject;
};

class ParkArea : public ShapedObject<ObjectData, Polygon2d> {
 public:
  using ShapedObject::ShapedObject;
};

class StopLine : public ShapedObject<ObjectData, Polyline2d> {
 public:
  using ShapedObject::ShapedObject;
};

class Pole : public ShapedObject<ObjectData, Polyline2d> {
 public:
  using ShapedObject::ShapedObject;
};

}  // namespace hdm
}  // namespace orvanta
