// Lists joined by '#', as the bag and topic parameters give them.
#pragma once

#include <string>
#include <vector>

namespace orvanta {
namespace ros_ad {

/// Every piece before a '#' (an empty one too), then the rest after the last
/// '#' when it is not empty: "a#b" -> {a, b}, "a#" -> {a}, "a##b" -> {a, "", b},
/// "" -> {}.
inline std::vector<std::string> SplitHashList(const std::string& list) {
  std::vector<std::string> pieces;
  std::string::size_type begin = 0;
  for (std::string::size_type hash = list.find('#'); hash != std::string::npos; hash = list.find('#', begin)) {
    pieces.push_back(list.substr(begin, hash - begin));
    begin = hash + 1;
  }
  if (begin < list.size()) pieces.push_back(list.substr(begin));
  return pieces;
}

}  // namespace ros_ad
}  // namespace orvanta
