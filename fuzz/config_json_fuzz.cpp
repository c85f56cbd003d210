// Every reader of a single JSON configuration file, each given the same text:
// a sensor parameter file (with its matrices), the camera control file, the
// frame-tree file (then every transform between its frames), the sensor
// connection list and a bare matrix record. A record of numbers is read
// through the configuration reader and through the in-memory record reader
// (from a stream that can go back and from one that cannot): all three read
// the same values, bit for bit, or refuse with the same text.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <streambuf>
#include <string>
#include <utility>
#include <vector>

// Before anything else that includes rapidjson.
#include "groundwork/config_utils/base/configuration_reader.h"
#include "groundwork/config_utils/base/json_document.h"
#include "groundwork/config_utils/base/matrix_reader.h"
#include "fuzz_support.h"
#include "rigconf/ad_transform.h"
#include "rigconf/rigconf.h"
#include "serialization/sensor_config_readers.h"
#include "serialization/tf_tree.h"

namespace {

using orvanta::common::utils::CerealMethod;
using orvanta::common::utils::CoordinateTransformUtility;

struct MatrixRecord {
  cv::Mat matrix;
};
void load(cereal::JSONInputArchive& archive, MatrixRecord& record) {
  archive(cereal::make_nvp("matrix", record.matrix));
}

/// Numbers of every kind the readers load.
struct NumberRecord {
  std::vector<double> reals;
  unsigned count = 0;
  double scale = 0.0;
};
template <class Archive>
void serialize(Archive& archive, NumberRecord& record) {
  archive(cereal::make_nvp("reals", record.reals), cereal::make_nvp("count", record.count),
          cereal::make_nvp("scale", record.scale));
}

/// A stream that cannot go back, as a pipe.
class OneWayBuffer : public std::streambuf {
 public:
  explicit OneWayBuffer(const std::string& text) {
    char* begin = const_cast<char*>(text.data());
    setg(begin, begin, begin + text.size());
  }
};

/// The record's bytes, or the refusal's text.
template <class Read>
std::string NumbersOutcome(Read&& read) {
  NumberRecord record;
  try {
    read(record);
  } catch (const std::exception& e) {
    return std::string("refused: ") + e.what();
  }
  std::string bytes(record.reals.size() * sizeof(double), '\0');
  if (!bytes.empty()) std::memcpy(&bytes[0], record.reals.data(), bytes.size());
  bytes.append(reinterpret_cast<const char*>(&record.count), sizeof(record.count));
  bytes.append(reinterpret_cast<const char*>(&record.scale), sizeof(record.scale));
  return bytes;
}

void CompareNumberReaders(const std::string& text) {
  using orvanta::common::utils::ParseCheckedJson;
  using orvanta::common::utils::ReadCheckedRecord;
  const std::string configuration = NumbersOutcome([&text](NumberRecord& record) {
    std::istringstream in(text);
    ParseCheckedJson(in, [&record](cereal::JSONInputArchive& archive) { archive(record); });
  });
  const std::string seekable = NumbersOutcome([&text](NumberRecord& record) {
    std::istringstream in(text);
    ReadCheckedRecord(in, &record);
  });
  const std::string one_way = NumbersOutcome([&text](NumberRecord& record) {
    OneWayBuffer buffer(text);
    std::istream in(&buffer);
    ReadCheckedRecord(in, &record);
  });
  if (seekable != configuration || one_way != configuration) std::abort();
}

void FrameTree(const std::string& path) {
  orvanta::StructTFTree file;
  std::vector<std::string> names = {"vehicle", "car_center"};
  if (CerealMethod<orvanta::StructTFTree>::LoadJSON(path, &file) == 0) {
    for (const auto& pair : file.tf_relationship) {
      if (names.size() >= 8) break;
      names.push_back(pair.frame_id);
      names.push_back(pair.parent_frame_id);
    }
  }
  CoordinateTransformUtility::reset();
  CoordinateTransformUtility::init_with_configuration(path);
  auto* tree = CoordinateTransformUtility::get_shared_instance();
  for (const auto& src : names) {
    for (const auto& dst : names) {
      cv::Mat_<float> transform;
      tree->get_transform(src, dst, transform);
      cv::Point3_<float> moved;
      tree->get_transformed_positon(src, dst, cv::Point3_<float>(1.0f, -2.0f, 3.0f), moved);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  orvanta::fuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static orvanta::fuzz::MemoryFile file;
  const std::string& path = file.Write(data, size);
  CompareNumberReaders(std::string(reinterpret_cast<const char*>(data), size));

  orvanta::sensorconfig::SensorInfo info;
  if (CerealMethod<orvanta::sensorconfig::SensorInfo>::LoadJSON(path, &info) == 0) {
    info.GetDeviceName();
    info.GetParamName();
  }
  orvanta::CameraControl control;
  orvanta::sensorconfig::SpecifyCameraControlConfigFile(&control, path);
  std::vector<std::pair<std::string, std::string>> connections;
  CerealMethod<std::vector<std::pair<std::string, std::string>>>::LoadJSON(path, &connections);
  MatrixRecord matrix;
  CerealMethod<MatrixRecord>::LoadJSON(path, &matrix);
  FrameTree(path);
  return 0;
}
