// Test support: parameters of a node as XML-RPC values, for tests that set
// them on a master themselves.
//
//   const Params radar{{"radar_frame_ids", Strings({"front_radar_frame"})},
//                      {"radar_can_frame_sensor_ids", Ints({0})}};
#pragma once

#include <xmlrpcpp/XmlRpcValue.h>

#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace orvanta {
namespace ros_testing {

/// Parameters by name.
using Params = std::map<std::string, XmlRpc::XmlRpcValue>;

/// A list parameter of the values in order.
template <class T>
XmlRpc::XmlRpcValue ListOf(const std::vector<T>& values) {
  XmlRpc::XmlRpcValue list;
  list.setSize(static_cast<int>(values.size()));
  for (std::size_t i = 0; i < values.size(); ++i) list[static_cast<int>(i)] = values[i];
  return list;
}
inline XmlRpc::XmlRpcValue Strings(const std::vector<std::string>& values) { return ListOf(values); }
inline XmlRpc::XmlRpcValue Ints(const std::vector<int>& values) { return ListOf(values); }

}  // namespace ros_testing
}  // namespace orvanta
