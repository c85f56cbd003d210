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
// A disk slower than the sensor costs only the recording: the recorder's
// backlog is bounded by the buffer, whose drop policy sheds it when it is
// full (the replay's room check leaves the recorder out, so a slow record
// file never holds a replay back). The run counts every node shed from its
// backlog (gaps in the buffer's commit sequence) and says the count at WARN,
// at most every kDumperLossReportNs while it loses and once when the run
// ends.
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

/// Shortest spacing (monotonic ns) of a run's lines about what it lost.
constexpr std::uint64_t kDumperLossReportNs = 5000000000ULL;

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
  /// Nodes the current (or last) run lost: shed from its backlog because
  /// the record file took them slower than they came. Any thread.
  std::uint64_t lost() const { return lost_.load(); }
  /// The buffer's consumer id of the recorder, -1 when it is not registered.
  int consumer_id() const { return ready_.load() ? static_cast<int>(consumer_id_) : -1; }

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
  /// Counts the nodes shed before `commit_seq` (recording thread).
  void NoteGap(std::uint64_t commit_seq);
  /// The loss line, when nodes were lost since the last one (`final`: the
  /// run ends; said whenever anything was lost). Recording thread.
  void ReportLost(bool final);

  std::string name_;
  DumperConfig config_;
  std::shared_ptr<DataBuffer<T>> buffer_;
  unsigned int consumer_id_ = 0;
  RecordFileWriteHandler writer_;
  std::atomic<bool> ready_{false};
  std::atomic<bool> write_failed_{false};
  std::atomic<std::uint64_t> lost_{0};
  std::uint64_t last_seq_ = 0;        ///< commit sequence of the last node taken; recording thread
  std::uint64_t reported_lost_ = 0;   ///< lost_ at the last loss line; recording thread
  std::uint64_t next_report_ns_ = 0;  ///< no loss line before; recording thread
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
