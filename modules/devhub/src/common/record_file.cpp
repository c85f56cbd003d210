#include "common/record_file.h"

#include "common/utils/memory_mapped_file_writer.h"
#include "groundwork/log.h"

namespace orvanta {
namespace sensor {

const std::uint8_t RecordFileHeader::RECORD_MAGIC_NUM = 107;

struct RecorderImpl {
  std::unique_ptr<common::utils::MemoryMappedFileWriter<false>> writer;
};

namespace {
constexpr const char* kRecorderTag = "SENSOR_REODER";
constexpr std::int32_t kRecorderWindowSize = 0x2000000;  // 32 MiB
}  // namespace

Recorder::Recorder() : impl_(std::make_unique<RecorderImpl>()) {}

Recorder::~Recorder() = default;

bool Recorder::Open(const std::string& path) {
  if (!impl_) {
    ORV_ERROR_EVERY_SEC(kRecorderTag, 5) << "Recorder Implementation: Nullptr";
    return false;
  }
  // The previous file is closed (and cut to its written length) before the
  // new one is opened, which matters when both are the same path.
  impl_->writer.reset();
  impl_->writer = std::make_unique<common::utils::MemoryMappedFileWriter<false>>(path, kRecorderWindowSize);
  return impl_->writer->Open();
}

bool Recorder::Write(const std::uint8_t* data, std::uint64_t length) {
  if (!impl_) {
    ORV_ERROR_EVERY_SEC(kRecorderTag, 5) << "Recorder Implementation: Nullptr";
    return false;
  }
  if (!impl_->writer || !impl_->writer->mapped()) return false;
  return impl_->writer->Write(data, length);
}

bool Recorder::Ok() {
  if (!impl_) {
    ORV_ERROR_EVERY_SEC(kRecorderTag, 5) << "Recorder Implementation: Nullptr";
    return false;
  }
  return impl_->writer && impl_->writer->mapped();
}

}  // namespace sensor
}  // namespace orvanta
