#include "replayer/file_reader.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <unordered_map>
#include <utility>

#include <nlohmann/json.hpp>

#include "devhub/replayer/replayer.h"
#include "groundwork/config_utils/base/json_limits.h"
#include "groundwork/file_system.h"
#include "groundwork/log.h"
#include "replayer/port_video_handler.h"
#include "replayer/rec_file_handler.h"

namespace orvanta {
namespace sensor {

namespace {

constexpr const char* kTag = "FILE_READER";
constexpr std::uint64_t kNsPerSec = 1000000000ULL;

using nlohmann::json;

/// A refusal of the configuration: what is wrong, where.
struct Refused {
  std::string what;
};

/// The value of `key` in `object`, or null when the key is missing (a key
/// given as null is there, and refused by what reads it).
const json* Member(const json& object, const char* key) {
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

/// `value` as a message shows it: its JSON text, cut after 40 characters.
std::string Shown(const json& value) {
  std::string text = value.dump(-1, ' ', false, json::error_handler_t::replace);
  if (text.size() > 40) text = text.substr(0, 40) + "...";
  return text;
}

/// The object under `key` of `object`; a value of another kind is refused.
const json* ObjectOf(const json& object, const char* key, const std::string& where) {
  const json* value = Member(object, key);
  if (value != nullptr && !value->is_object()) {
    throw Refused{where + "\"" + key + "\" must be an object, got " + Shown(*value)};
  }
  return value;
}

/// The array under `key` of `object`, required; a value of another kind is
/// refused.
const json& ArrayOf(const json& object, const char* key, const std::string& where) {
  const json* value = Member(object, key);
  if (value == nullptr) throw Refused{where + "\"" + key + "\" is missing"};
  if (!value->is_array()) throw Refused{where + "\"" + key + "\" must be an array, got " + Shown(*value)};
  return *value;
}

/// The string under `key` of `object`, required (`*present` false: optional
/// and missing). A path names a file: it must not be empty.
std::string TextOf(const json& object, const char* key, const std::string& where, bool path,
                   bool* present = nullptr) {
  const json* value = Member(object, key);
  if (present != nullptr) *present = value != nullptr;
  if (value == nullptr) {
    if (present != nullptr) return std::string();
    throw Refused{where + "\"" + key + "\" is missing"};
  }
  if (!value->is_string() || (path && value->get<std::string>().empty())) {
    throw Refused{where + "\"" + key + "\" must be " + (path ? "a path (a non-empty string)" : "a string") +
                  ", got " + Shown(*value)};
  }
  return value->get<std::string>();
}

/// The buffer size: a whole number of nodes from 1 to 2^32 - 1 (the buffer
/// holds at least one node, or no commit could ever complete; the capacity
/// is an unsigned 32-bit count). A fraction, a text or any other kind is
/// refused, not read as some number.
std::uint32_t BufferSizeOf(const json& value) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  if (!value.is_number_integer() || (value.is_number_unsigned() ? value.get<std::uint64_t>() > kMax || value == 0
                                                                  : value.get<std::int64_t>() < 1)) {
    throw Refused{"\"buffer_size\" must be a whole number of nodes from 1 to 4294967295, got " + Shown(value)};
  }
  return static_cast<std::uint32_t>(value.get<std::uint64_t>());
}

/// Members of `object` that nothing reads: a misspelt key (say
/// "buffer_confg") would otherwise leave its value unused without a word.
void NoteUnknownMembers(const json& object, std::initializer_list<const char*> known, const std::string& where,
                        std::vector<std::string>* warnings) {
  for (auto it = object.begin(); it != object.end(); ++it) {
    bool read = false;
    for (const char* key : known) read = read || it.key() == key;
    if (!read) {
      std::string names;
      for (const char* key : known) names += std::string(names.empty() ? "" : ", ") + "\"" + key + "\"";
      warnings->push_back(where + "member \"" + it.key() + "\" is not read (the members read here: " + names +
                          "); its value is not used");
    }
  }
}

void ReadConfig(const json& root, const std::string& base_path, ReplayInputConfig* config) {
  if (!root.is_object()) throw Refused{"the configuration must be an object, got " + Shown(root)};
  config->buffer_size = kDefaultReplayBufferSize;
  config->warnings.clear();
  NoteUnknownMembers(root, {"buffer_config", "input_config"}, "", &config->warnings);
  if (const json* buffer_config = ObjectOf(root, "buffer_config", "")) {
    NoteUnknownMembers(*buffer_config, {"buffer_size"}, "\"buffer_config\": ", &config->warnings);
    if (const json* size = Member(*buffer_config, "buffer_size")) config->buffer_size = BufferSizeOf(*size);
  }
  const json* input_config = ObjectOf(root, "input_config", "");
  if (input_config == nullptr) throw Refused{"\"input_config\" is missing"};
  NoteUnknownMembers(*input_config, {"base_path", "inputs"}, "\"input_config\": ", &config->warnings);
  std::string prefix;
  bool configured = false;
  const std::string base = TextOf(*input_config, "base_path", "", false, &configured);
  if (!base_path.empty()) {
    prefix = base_path + "/";
  } else if (configured) {
    prefix = base + "/";
  }
  const json& inputs = ArrayOf(*input_config, "inputs", "");
  config->inputs.clear();
  std::unordered_map<std::string, std::size_t> recordings;  // path -> its input
  std::size_t index = 0;
  for (const json& element : inputs) {
    const std::string where = "input " + std::to_string(index++) + ": ";
    if (!element.is_object()) throw Refused{where + "an input must be an object, got " + Shown(element)};
    ReplayInputConfig::Input input;
    bool typed = false;
    const json* type = Member(element, "type");
    if (type != nullptr) {
      typed = true;
      if (!(type->is_string() && (*type == "NORMAL" || *type == "VIDEO"))) {
        throw Refused{where + "\"type\" is " + Shown(*type) + "; it must be \"NORMAL\" (a record) or \"VIDEO\""};
      }
    }
    input.video = typed && *type == "VIDEO";
    if (!input.video) {
      NoteUnknownMembers(element, {"type", "filepath"}, where, &config->warnings);
      input.filepath = prefix + TextOf(element, "filepath", where, true);
      // Listed twice, a recording would be replayed twice: every message of
      // it sent two times.
      const auto listed = recordings.emplace(input.filepath, index - 1);
      if (!listed.second) {
        throw Refused{where + "recording " + input.filepath + " is already input " +
                      std::to_string(listed.first->second) + "; each recording is listed once"};
      }
    } else {
      NoteUnknownMembers(element, {"type", "port", "timestamp", "videos"}, where, &config->warnings);
      input.timestamp = prefix + TextOf(element, "timestamp", where, true);
      input.port = TextOf(element, "port", where, false);
      std::size_t camera = 0;
      for (const json& video : ArrayOf(element, "videos", where)) {
        const std::string at = where + "video " + std::to_string(camera++) + ": ";
        if (!video.is_object()) throw Refused{at + "a video must be an object, got " + Shown(video)};
        NoteUnknownMembers(video, {"camera_idx", "filepath"}, at, &config->warnings);
        std::string camera_idx = TextOf(video, "camera_idx", at, false);
        input.videos.push_back({std::move(camera_idx), prefix + TextOf(video, "filepath", at, true)});
      }
    }
    config->inputs.push_back(std::move(input));
  }
  if (config->inputs.empty()) config->warnings.push_back("\"inputs\" is empty: the replay plays nothing");
}

}  // namespace

adStatus_t ParseReplayInputConfig(const std::string& text, const std::string& base_path, ReplayInputConfig* config,
                                  std::string* error) {
  std::string prepared = text;
  const std::string excess = common::utils::PrepareJsonText(&prepared);
  if (!excess.empty()) {
    *error = "Json parse error: " + excess;
    return AD_STATUS_INVALID_ARGUMENTS;
  }
  json root;
  try {
    root = json::parse(prepared, nullptr, true, /*ignore_comments=*/false);
  } catch (const json::exception& e) {
    *error = std::string("Json parse error: ") + e.what();
    return AD_STATUS_INVALID_ARGUMENTS;
  }
  try {
    ReadConfig(root, base_path, config);
  } catch (const Refused& refused) {
    *error = refused.what;
    return AD_STATUS_INVALID_ARGUMENTS;
  }
  return AD_STATUS_SUCCESS;
}

FileReader::FileReader(const std::string& config_path, const std::string& base_path, std::uint32_t start_sec,
                       std::uint32_t duration_sec, std::uint64_t smooth_ns)
    : config_path_(config_path),
      base_path_(base_path),
      smooth_ns_(smooth_ns),
      start_sec_(start_sec),
      duration_ns_(static_cast<std::uint64_t>(static_cast<double>(duration_sec) * 1e9)) {}

FileReader::~FileReader() {
  thread_.Stop();
  if (buffer_) buffer_->Stop();
  thread_.Join();
  heads_.clear();
  handlers_.clear();
}

adStatus_t FileReader::InitFromConfigFile() {
  std::string text;
  std::string read_error;
  if (!common::utils::FileSystem::ReadConfigFile(config_path_, &text, &read_error)) {
    ORV_ERROR(kTag) << read_error;
    // Only a path that is not there is a file not found; one that is there
    // and was refused (a directory, a device, a text too long, a pipe
    // stopped while read) is an argument that cannot work.
    const adStatus_t status = common::utils::FileSystem::FileStatus(config_path_) == common::utils::FileSystem::kMissing
                                  ? AD_STATUS_FILE_NOT_FOUND
                                  : AD_STATUS_INVALID_ARGUMENTS;
    ORV_LOG_STATUS(status);
    return status;
  }
  ReplayInputConfig config;
  std::string error;
  if (ParseReplayInputConfig(text, base_path_, &config, &error) != AD_STATUS_SUCCESS) {
    // Text that is not JSON keeps its own tag, as the replay tools grep for it.
    if (error.rfind("Json parse error: ", 0) == 0) {
      ORV_ERROR("FILE_READY") << error;
    } else {
      ORV_ERROR(kTag) << error << " (" << config_path_ << ")";
    }
    ORV_LOG_STATUS(AD_STATUS_INVALID_ARGUMENTS);
    return AD_STATUS_INVALID_ARGUMENTS;
  }
  for (const std::string& warning : config.warnings) ORV_WARN(kTag) << warning << " (" << config_path_ << ")";
  // One recording under two names (a link, "./a.rec" beside "a.rec") would
  // also be replayed twice.
  std::vector<std::pair<std::pair<dev_t, ino_t>, std::size_t>> files;
  for (std::size_t i = 0; i < config.inputs.size(); ++i) {
    struct stat st;
    if (config.inputs[i].video || ::stat(config.inputs[i].filepath.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      continue;
    }
    for (const auto& file : files) {
      if (file.first == std::make_pair(st.st_dev, st.st_ino)) {
        ORV_ERROR(kTag) << "input " << i << ": recording " << config.inputs[i].filepath << " is the file of input "
                        << file.second << " (" << config.inputs[file.second].filepath
                        << "); each recording is listed once (" << config_path_ << ")";
        ORV_LOG_STATUS(AD_STATUS_INVALID_ARGUMENTS);
        return AD_STATUS_INVALID_ARGUMENTS;
      }
    }
    files.push_back({{st.st_dev, st.st_ino}, i});
  }
  BufferConfig<TopicRawData> buffer_config;
  buffer_config.buffer_size = config.buffer_size;
  buffer_config.max_consumers = 1;
  buffer_config.drop_policy = DropAll<TopicRawData>;
  buffer_ = std::make_shared<DataBuffer<TopicRawData>>(buffer_config, DataConfig<TopicRawData>{}, false);
  handlers_.clear();
  for (auto& input : config.inputs) {
    if (!input.video) {
      handlers_.push_back(std::make_shared<RecFileHandler>(input.filepath));
      continue;
    }
    std::vector<std::string> paths;
    std::vector<std::string> names;
    for (auto& video : input.videos) {
      names.push_back(std::move(video.camera_idx));
      paths.push_back(std::move(video.filepath));
    }
    handlers_.push_back(
        std::make_shared<PortVideoHandler>(input.port, std::move(paths), std::move(input.timestamp), std::move(names)));
  }
  return AD_STATUS_SUCCESS;
}

adStatus_t FileReader::Open() {
  adStatus_t status = InitFromConfigFile();
  if (status != AD_STATUS_SUCCESS) {
    ORV_LOG_STATUS(status);
    return status;
  }
  std::vector<std::shared_ptr<BaseFileHandler>> kept;
  for (const auto& handler : handlers_) {
    status = handler->Open();
    if (status == AD_STATUS_REACH_END_OF_FILE) {
      ORV_WARN(kTag) << "Empty file, skip it.";
      continue;
    }
    if (status != AD_STATUS_SUCCESS) {
      ORV_ERROR(kTag) << "Failed to open file. ";
      ORV_LOG_STATUS(status);
      return status;
    }
    kept.push_back(handler);
  }
  handlers_ = std::move(kept);

  // All inputs are cut at one instant: the earliest first stamp of them all
  // plus the start second. Each input is moved by whole seconds to at most
  // that instant, then read up to it.
  std::uint64_t cut_ns = 0;
  std::vector<std::uint64_t> firsts(handlers_.size(), 0);
  std::vector<bool> has_first(handlers_.size(), false);
  if (start_sec_ > 0) {
    bool any = false;
    for (std::size_t i = 0; i < handlers_.size(); ++i) {
      has_first[i] = handlers_[i]->PeekFirstStamp(&firsts[i]) == AD_STATUS_SUCCESS;
      if (has_first[i] && (!any || firsts[i] < cut_ns)) cut_ns = firsts[i];
      any = any || has_first[i];
    }
    cut_ns += static_cast<std::uint64_t>(start_sec_) * kNsPerSec;
  }
  for (std::size_t i = 0; i < handlers_.size(); ++i) {
    std::uint32_t second = 0;
    if (has_first[i] && cut_ns > firsts[i]) second = static_cast<std::uint32_t>((cut_ns - firsts[i]) / kNsPerSec);
    status = handlers_[i]->SeekToSec(start_sec_ > 0 ? second : 0);
    if (status == AD_STATUS_REACH_END_OF_FILE) {
      ORV_ERROR(kTag) << "Seek to end of file";
      ORV_LOG_STATUS(status);
      return status;
    }
    if (status != AD_STATUS_SUCCESS) {
      ORV_ERROR(kTag) << "Failed to open file.";
      ORV_LOG_STATUS(status);
      return status;
    }
  }
  heads_.clear();
  bool any_head = false;
  for (const auto& handler : handlers_) {
    ReplayNodePtr head;
    bool end = false;
    handler->GetNextNode(&head, &end);
    while (start_sec_ > 0 && head && head->data->raw_data.timestamp < cut_ns) {
      end = false;
      handler->GetNextNode(&head, &end);
    }
    any_head = any_head || static_cast<bool>(head);
    heads_.push_back(std::move(head));
    NoteDamage(*handler);
  }
  if (start_sec_ > 0 && !any_head && !handlers_.empty()) {
    ORV_ERROR(kTag) << "Seek to end of file";
    ORV_LOG_STATUS(AD_STATUS_REACH_END_OF_FILE);
    return AD_STATUS_REACH_END_OF_FILE;
  }
  opened_ = true;
  return AD_STATUS_SUCCESS;
}

adStatus_t FileReader::GetTopicAttr(std::vector<Any>* attrs) {
  if (attrs == nullptr) return AD_STATUS_NULL_POINTER;
  if (!opened_) return AD_STATUS_INTERNAL_ERROR;
  for (const auto& handler : handlers_) {
    const adStatus_t status = handler->GetTopicAttr(attrs);
    if (status != AD_STATUS_SUCCESS) {
      ORV_LOG_STATUS(status);
      return status;
    }
  }
  return AD_STATUS_SUCCESS;
}

adStatus_t FileReader::GetBufferPtr(std::shared_ptr<DataBuffer<TopicRawData>>* out) {
  if (out == nullptr) return AD_STATUS_NULL_POINTER;
  *out = buffer_;
  return AD_STATUS_SUCCESS;
}

adStatus_t FileReader::Start() {
  if (!opened_) return AD_STATUS_INTERNAL_ERROR;
  if (!thread_.started()) thread_.Start([this] { threadWorker(); });
  return AD_STATUS_SUCCESS;
}

adStatus_t FileReader::Stop() {
  if (!opened_) return AD_STATUS_INTERNAL_ERROR;
  thread_.Stop();
  // The buffer's Stop wakes its pool's waiters (there is no pool) and both of
  // its condition variables.
  buffer_->Stop();
  return AD_STATUS_SUCCESS;
}

adStatus_t FileReader::Join() {
  if (!opened_) return AD_STATUS_INTERNAL_ERROR;
  thread_.Join();
  return AD_STATUS_SUCCESS;
}

void FileReader::NoteDamage(const BaseFileHandler& handler) {
  if (handler.damage().empty()) return;
  std::lock_guard<std::mutex> lock(damage_mutex_);
  if (std::find(damage_.begin(), damage_.end(), handler.damage()) == damage_.end()) {
    damage_.push_back(handler.damage());
  }
}

std::vector<std::string> FileReader::damage() const {
  std::lock_guard<std::mutex> lock(damage_mutex_);
  return damage_;
}

bool FileReader::Commit(const ReplayNodePtr& node) {
  if (buffer_->WaitReturnProducerPtr(node) == AD_STATUS_SUCCESS) return true;
  // A stopped buffer (the replay is being stopped) takes nothing more: the
  // normal end of a stop, not a failure.
  if (!buffer_->IsStopped() && thread_.running()) {
    ORV_ERROR(kTag) << "Append Node Failed!";
  }
  return false;
}

bool FileReader::CommitMarker(const char* topic, std::uint64_t stamp) {
  auto node = std::make_shared<DataBufferNode<TopicRawData>>();
  node->id = 0;
  node->data = new TopicRawData();
  node->data->topic = topic;
  node->data->raw_data.timestamp = stamp;
  return Commit(node);
}

void FileReader::threadWorker() {
  ORV_INFO(kTag) << "file reader thread start";
  bool timed = false;  // start_time_ and end_time_ are set
  while (thread_.running()) {
    std::size_t chosen = heads_.size();
    for (std::size_t i = 0; i < heads_.size(); ++i) {
      if (!heads_[i]) continue;
      // Strictly smaller: on equal stamps the earlier input wins.
      if (chosen == heads_.size() ||
          heads_[i]->data->raw_data.timestamp < heads_[chosen]->data->raw_data.timestamp) {
        chosen = i;
      }
    }
    bool stream_ends = chosen == heads_.size();
    std::uint64_t stamp = 0;
    if (!stream_ends) {
      stamp = heads_[chosen]->data->raw_data.timestamp;
      if (!timed) {
        // The replay's window starts at its first node; the inputs were
        // already cut at the start second.
        start_time_ = stamp;
        end_time_ = duration_ns_ > std::numeric_limits<std::uint64_t>::max() - stamp
                        ? std::numeric_limits<std::uint64_t>::max()
                        : stamp + duration_ns_;
        timed = true;
      }
    }
    // Nothing past the end of the window is committed, filler or node; the
    // fillers still carry replay time up to the end. A gap the dispatcher
    // does not wait out (longer than kMaxPacedGapNs) gets no fillers either.
    // The replay time only moves forward (ReplayTimeline): a stamp that goes
    // back makes no fillers, and neither does the next one for the time
    // already covered.
    const std::uint64_t replay_time = timeline_.now();
    if (!stream_ends && timeline_.started() && smooth_ns_ != 0 && stamp > replay_time &&
        stamp - replay_time > smooth_ns_ && stamp - replay_time <= kMaxPacedGapNs) {
      const std::uint64_t filler = replay_time + smooth_ns_;
      if (duration_ns_ == 0 || filler <= end_time_) {
        timeline_.Advance(filler);
        CommitMarker(kReplayFillerTopic, filler);
        continue;  // the chosen node stays at its head
      }
      stream_ends = true;
    }
    if (!stream_ends && duration_ns_ != 0 && stamp > end_time_) stream_ends = true;
    if (stream_ends) {
      ORV_INFO(kTag) << "End of all file's end! ";
      if (CommitMarker(kReplayStopTopic, 0)) break;
      if (buffer_->IsStopped()) break;
      continue;
    }
    ReplayNodePtr node = heads_[chosen];
    bool end = false;
    handlers_[chosen]->GetNextNode(&heads_[chosen], &end);
    timeline_.Advance(stamp);
    if (end) {
      ORV_INFO(kTag) << "File " << chosen << " reach the end of file";
      NoteDamage(*handlers_[chosen]);
    }
    Commit(node);
  }
  ORV_INFO(kTag) << "file reader thread quit";
}

}  // namespace sensor
}  // namespace orvanta
