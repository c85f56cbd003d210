// Dumper: records what a running sensor pipeline carries, as one more
// consumer of the sensor's data buffer, into a record file (or, for the topic
// "pylon_camera", into one video and one stamp text file per camera).
//
// Instances: Dumper<RawData> (one entry per packet, as received) and
// Dumper<CanFrame> (one 14-byte CAN record per frame).
//
// Threads and calls:
//   * Start, Stop, Join, set_camera_attr and the destructor are called from
//     the owner's thread (a facade), never concurrently with each other.
//   * Each recording run (Start ... Stop, Join) has one recording thread, the
//     only caller of threadWorker. It meets the driver's and the parser's
//     threads only inside the buffer; the record file writer has its own lock.
//   * The recording thread is a WorkerThread; its running flag is the only
//     flag the thread reads. Stop clears it and wakes the dumper's consumer
//     wait in the buffer (WakeConsumer, which leaves the buffer running for
//     its other consumers), so Stop + Join return promptly on a silent
//     sensor. At most the node the thread is already taking is written
//     after Stop. A second Start before Join is refused.
//   * The consumer is enabled at Start and disabled at Join, so the buffer
//     keeps no nodes for an idle dumper. A run records the nodes committed
//     after its Start: the node that was newest then arrived before the
//     record command (and the previous run may hold it already), so no
//     entry is written to two recordings.
// A write that fails (a full disk) ends the run by itself: the writer has
// logged why and cut the file back to its last whole entry, the recording
// thread ends and releases its place in the buffer, and WriteFailed() says
// so until the next Start (which first joins the ended run). The sensor's
// other consumers go on.
// Files: a run never overwrites an earlier recording. When the record file
// already holds data, Start moves it aside to a numbered name
// (`x.dump.rec` -> `x.dump.1.rec`, ...) and logs both names; the new run is
// written under the configured path.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "common/record_file_writer.h"
#include "devhub/data_type.h"
#include "devhub/sensor_config.h"
#include "devhub/util/data_buffer.h"
#include "devhub/util/worker_thread.h"
#include "groundwork/status.h"
#include "serialization/sensor_config_serialize.h"

namespace cv {
class VideoWriter;
}

namespace orvanta {
namespace sensor {

/// Topic name that selects the camera video variant of Dumper<RawData>.
constexpr const char* kCameraDumperTopic = "pylon_camera";

template <typename T>
class Dumper {
 public:
  /// Registers a consumer with `buffer` and disables it at once. A null
  /// buffer or a full consumer table is logged; the dumper then cannot record.
  Dumper(std::string name, DumperConfig config, std::shared_ptr<DataBuffer<T>> const& buffer);
  virtual ~Dumper();
  Dumper(const Dumper&) = delete;
  Dumper& operator=(const Dumper&) = delete;

  /// Starts a recording run: keeps an earlier recording at the configured
  /// path (moved aside), opens the record file, enables the consumer and
  /// starts the recording thread. 0; -4 when the dumper is not registered,
  /// a run was started and not joined yet, or the buffer does not know the
  /// consumer; the writer's code when the record file cannot be opened.
  adStatus_t Start();
  /// Asks the recording thread to end and wakes it; always 0.
  adStatus_t Stop();
  /// Waits for the recording thread and disables the consumer. 0 (also when
  /// no run was started), or the buffer's failure code.
  adStatus_t Join();

  /// The current run ended on a failed write of the record file. Any thread.
  bool WriteFailed() const { return write_failed_.load(); }

  /// Camera settings of the camera variant (number of cameras, port, frame
  /// size, frame rate, folder). -4 while a run is not joined.
  adStatus_t set_camera_attr(const CameraPylonAttr& attr);

  /// The consumer loop of one run; run only by the recording thread.
  virtual void threadWorker();

 private:
  void RunRecording();
  void RunCamera();
  void OpenCameraFiles();
  void CloseCameraFiles();
  void WriteCameraNode(const RawData& node);

  /// Writes one node (the instances differ).
  void WriteNode(const T& element);
  /// Appends one entry; a failed write ends the run.
  void Append(const RawData& entry);

  std::string name_;
  DumperConfig config_;
  std::shared_ptr<DataBuffer<T>> buffer_;
  unsigned int consumer_id_ = 0;
  RecordFileWriteHandler writer_;
  std::atomic<bool> ready_{false};
  std::atomic<bool> write_failed_{false};
  CameraPylonAttr camera_attr_;
  std::vector<std::FILE*> stamp_files_;
  std::vector<std::shared_ptr<cv::VideoWriter>> video_writers_;
  /// Last member: its thread uses everything above.
  WorkerThread worker_;
};

template <>
void Dumper<RawData>::WriteNode(const RawData& element);
template <>
void Dumper<CanFrame>::WriteNode(const CanFrame& element);

extern template class Dumper<RawData>;
extern template class Dumper<CanFrame>;

}  // namespace sensor
}  // namespace orvanta
