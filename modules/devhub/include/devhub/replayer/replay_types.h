// What the stages of the replay pipeline share: the sentinel topics of the
// replay buffer and the topic attributes with which an input tells the
// senders which shared-memory channel to open.
//
// The replay buffer's element is `TopicRawData` (devhub/data_type.h): a topic
// name and the recorded bytes with their stamp.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/shm/virtual_camera_header.h"
#include "groundwork/any.h"

namespace orvanta {
namespace sensor {

/// Topic of the last node of a replay (no data, stamp 0): the dispatcher ends
/// when it takes it.
constexpr const char* kReplayStopTopic = "STOP_MERISKELDO";
/// Topic of a filler node (no data, the stamp it stands for): paced and
/// reported to the send callback so that replay time advances across gaps in
/// the recording, but sent to no channel.
constexpr const char* kReplayFillerTopic = "FAKE_MERISKELDO";

/// The kind of a topic attribute, and so of the channel its sender opens.
enum TopicType : std::int32_t {
  TOPIC_TYPE_VIDEO = 0,   ///< PortVideoTopicAttr: a virtual camera channel
  TOPIC_TYPE_RECORD = 1,  ///< RecTopicAttr: a one-slot frame channel
};

/// A topic of a record file. Every attribute record begins with `type` and
/// `name`.
struct RecTopicAttr {
  TopicType type = TOPIC_TYPE_RECORD;
  std::string name;             ///< topic name of the record header; also the frame channel's name
  std::uint32_t entry_size = 0;  ///< the topic's entry size; also the channel's capacity in bytes
};

/// The videos of one camera port.
struct PortVideoTopicAttr {
  TopicType type = TOPIC_TYPE_VIDEO;
  std::string name;                        ///< the port text; the channel is "virtual_camera_" + name
  std::vector<std::string> camera_names;   ///< one per video, in video order
  std::vector<ImageConfig> image_configs;  ///< {height, width, 3} per video; filled when the videos open
};

/// Reads `type` and `name` from an attribute holding either record. False
/// for an empty attribute or one holding another type.
inline bool ReadTopicAttrHead(const Any& attr, std::int32_t* type, std::string* name) {
  if (const auto* rec = AnyCast<RecTopicAttr>(attr)) {
    *type = rec->type;
    *name = rec->name;
    return true;
  }
  if (const auto* video = AnyCast<PortVideoTopicAttr>(attr)) {
    *type = video->type;
    *name = video->name;
    return true;
  }
  return false;
}

}  // namespace sensor
}  // namespace orvanta
