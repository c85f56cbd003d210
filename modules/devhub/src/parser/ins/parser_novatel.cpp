/*
 * Turns the byte stream of a NovAtel receiver into INS, IMU, GNSS and dual-antenna heading records
 * and hands them to registered callbacks. Chunks are appended to stream_, frames are cut out from
 * head_ onward, and each recognised frame goes through Dispatch to a handler that checks its body
 * size, converts its time and updates a stored record. parse_mutex_ guards the stream state,
 * records_mutex_ the records and callbacks, statistics_mutex_ the counters; Fire is called with
 * parse_mutex_ held but records_mutex_ released. Position and velocity share one GNSS record,
 * published only when both halves lie close in time. EvaluationCalc periodically turns the
 * counters into latency records.
 */
#include "devhub/parser/ins/parser_novatel.h"

#include <atomic>
#include <cmath>
#include <ios>
#include <limits>
#include <string>

#include "groundwork/clock.h"
#include "common/record_file.h"
#include "groundwork/file_system.h"
#include "groundwork/log.h"
#include "parser/ins/latency_record.h"
#include "parser/ins/novatel_codec.h"

namespace orvanta {
namespace sensor {

using namespace novatel;  // NOLINT(build/namespaces): the codec's names are this file's vocabulary

namespace {

constexpr char kTag[] = "INS";
constexpr double kPairingWindowSeconds = 0.01;

/// Nanoseconds of a message time, truncated toward zero and saturated to the
/// signed 64-bit range (a time from a damaged or hostile packet must not make
/// the conversion undefined); NaN gives 0.
std::int64_t SecondsToNanoseconds(double seconds) {
  const double ns = seconds * 1e9;
  // Only NaN differs from itself. It would also fail both range checks below and reach the cast,
  // which is undefined for it.
  if (!(ns == ns)) return 0;
  // The bound sits a little under the int64 maximum of about 9.223e18, so a double that passes
  // both checks fits the cast. Infinities are caught here and on the next line.
  if (ns >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
  if (ns <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(ns);
}

}  // namespace

ParserNovatel::ParserNovatel(std::shared_ptr<DataBuffer<RawData>> const& buffer, bool use_local_clock)
    : INSParserBase(buffer), use_local_clock_(use_local_clock) {}

ParserNovatel::~ParserNovatel() {
  // The thread calls into this class: it must end before our members go.
  Stop();
  Join();
}

uint32_t ParserNovatel::computeCRC32(const unsigned char* data, uint64_t length) {
  return ComputeCrc32(data, static_cast<std::size_t>(length));
}

uint32_t ParserNovatel::computeCRC32(unsigned int value) { return Crc32Step(value); }

// A null pointer with size 0 passes as an empty chunk. Success only means that the chunk was taken
// in; rejected frames and handler failures show up in the log or the counters, not in this status.
adStatus_t ParserNovatel::ParseRawData(std::shared_ptr<DataBufferNode<RawData>> node) {
  if (node == nullptr || node->data == nullptr) return AD_STATUS_NULL_POINTER;
  const RawData& raw = *node->data;
  if (raw.data == nullptr && raw.size > 0) return AD_STATUS_NULL_POINTER;
  HandleChunk(raw.data, raw.size, raw.timestamp);
  return AD_STATUS_SUCCESS;
}

// Holds parse_mutex_ for the whole chunk, including the calls to Fire. The mutex is not recursive,
// so code that Fire runs on this thread must not call BufferedBytes or ParseRawData.
void ParserNovatel::HandleChunk(const std::uint8_t* data, std::size_t size, std::uint64_t stamp) {
  std::lock_guard<std::mutex> lock(parse_mutex_);
  // Zero means that the clock has not been read in this pass; CountMessage reads it when first
  // needed.
  pass_now_ = 0;
  if (size > 0) stream_.insert(stream_.end(), data, data + size);
  // Until `needed_` bytes are there no new frame can complete: a frame that
  // trickles in byte by byte is searched once, not once per byte.
  if (stream_.size() - head_ >= needed_) {
    std::int64_t decoded = 0;
    std::int64_t rejected = 0;
    // Only AD_STATUS_INS_ERROR ends this loop, so a handler must not return it for its own
    // failure, or complete frames behind it would wait for the next chunk.
    while (true) {
      const adStatus_t status = DecodeOneFrame(stamp);
      if (status == AD_STATUS_SUCCESS) {
        ++decoded;
      } else if (status == AD_STATUS_INS_PARSER_ERROR) {
        // Also reached for an unexpected message id or an unknown IMU type, not just for frames
        // that ScanFrame rejects. A wrong body size or an unsynchronised GNSS pair returns other
        // codes and counts in neither total.
        ++rejected;
      } else if (status == AD_STATUS_INS_ERROR) {
        break;  // waiting for more bytes
      }
      // A handler failure consumed its frame; the frames behind it are
      // decoded now, with this chunk's stamp, rather than with the next one.
    }
    if (decoded != 0 || rejected != 0) {
      std::lock_guard<std::mutex> stats_lock(statistics_mutex_);
      statistics_.decoded_frames += decoded;
      statistics_.rejected_frames += rejected;
    }
  }
  // Consumed bytes are removed once per chunk, not per frame: this moves the unread tail only
  // once, and message.body points into stream_ while a frame is being dispatched.
  if (head_ > 0) {
    stream_.erase(stream_.begin(), stream_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
}

std::size_t ParserNovatel::BufferedBytes() {
  std::lock_guard<std::mutex> lock(parse_mutex_);
  return stream_.size() - head_;
}

// Decodes at most one frame from the bytes already buffered. Unlike HandleChunk it ignores
// needed_, leaves the frame counters alone and returns the status of that single frame.
adStatus_t ParserNovatel::ParseRawData(const uint64_t& stamp) {
  std::lock_guard<std::mutex> lock(parse_mutex_);
  pass_now_ = 0;
  const adStatus_t status = DecodeOneFrame(stamp);
  if (head_ > 0) {
    stream_.erase(stream_.begin(), stream_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
  return status;
}

// The caller holds parse_mutex_ and must not grow or shrink stream_ until this returns, because
// begin and message.body point into it.
adStatus_t ParserNovatel::DecodeOneFrame(std::uint64_t stamp) {
  const std::uint8_t* begin = stream_.data() + head_;
  const FrameScan scan = ScanFrame(begin, stream_.size() - head_);
  switch (scan.status) {
    case ScanStatus::kNeedMore:
      switch (scan.note) {
        case ScanNote::kNoSync:
          ORV_DEBUG(kTag) << "Message sync bytes not found, ignored";
          break;
        case ScanNote::kShortHeader:
          ORV_DEBUG(kTag) << "Binary too short for binary header, ignored";
          break;
        case ScanNote::kShortBody:
          ORV_DEBUG(kTag) << "Binary too short for binary data, ignored";
          break;
        default:
          ORV_DEBUG(kTag) << "Binary too short for binary crc, ignored";
          break;
      }
      // Consumption applies while waiting too, so bytes the scan has given up on are not searched
      // again. needed_ is compared with what remains after head_: with needed_ at 120 and 100
      // bytes left, a chunk of 10 is only stored and the next 10 start a scan.
      head_ += scan.consume;
      needed_ = scan.needed;
      return AD_STATUS_INS_ERROR;
    case ScanStatus::kReject:
      if (scan.note == ScanNote::kNonBinary) {
        ORV_DEBUG(kTag) << "Ignore non-binary message";
      } else {
        ORV_WARN(kTag) << "Ignore CRC check error message, ignored";
      }
      head_ += scan.consume;
      needed_ = 0;
      return AD_STATUS_INS_PARSER_ERROR;
    case ScanStatus::kFrame:
      break;
  }
  BinaryMessage message;
  message.header = ReadLayout<BinaryHeader>(begin + scan.frame_offset);
  message.body = begin + scan.frame_offset + kHeaderLength;
  message.body_length = message.header.message_length;
  // Advancing before Dispatch means a frame whose handler fails is still consumed and cannot be
  // decoded again.
  head_ += scan.consume;  // the bytes stay in place until the chunk is done
  needed_ = 0;
  return Dispatch(message, stamp);
}

// Successful cases return from inside the switch; a handler failure breaks out of it to the shared
// logging at the end. Record and callback are copied together under records_mutex_, so Fire works
// on a consistent copy without holding that lock.
adStatus_t ParserNovatel::Dispatch(const BinaryMessage& message, std::uint64_t stamp) {
  const unsigned id = message.header.message_id;
  adStatus_t status = AD_STATUS_SUCCESS;
  switch (id) {
    // This id and the next are recognised but carry nothing used here. Returning success makes
    // them count as decoded rather than rejected.
    case BESTPOS:
      ORV_DEBUG(kTag) << "Expected message id: " << id << " (Best position data)";
      return AD_STATUS_SUCCESS;
    case CORRIMUDATA:
      ORV_DEBUG(kTag) << "Expected message id: " << id << " (Corrected IMU Measurements)";
      return AD_STATUS_SUCCESS;
    case INSPVA: {
      ORV_DEBUG(kTag) << "Expected message id: " << id << " (INS Position, Velocity and Attitude)";
      status = handleInspvaMessage(message);
      if (status != AD_STATUS_SUCCESS) break;
      Ins record;
      SharedCallback<InsCallback> callback;
      {
        std::lock_guard<std::mutex> lock(records_mutex_);
        record = ins_;
        callback = ins_callback_;
      }
      Fire(callback, record, stamp);
      CountMessage(&InsLatencyStatistics::ins, record.time, stamp);
      return AD_STATUS_SUCCESS;
    }
    case RAWIMUX: {
      ORV_DEBUG(kTag) << "Expected message id: " << id << " (IMU Data Extended)";
      status = handleRawimuxMessage(message);
      if (status != AD_STATUS_SUCCESS) break;
      Imu record;
      SharedCallback<ImuCallback> callback;
      {
        std::lock_guard<std::mutex> lock(records_mutex_);
        record = imu_;
        callback = imu_callback_;
      }
      Fire(callback, record, stamp);
      CountMessage(&InsLatencyStatistics::imu, record.time, stamp);
      return AD_STATUS_SUCCESS;
    }
    case BESTGNSSPOS:
      ORV_DEBUG(kTag) << "Expected message id: " << id << " (Best gnss position data)";
      status = handleBestGnssPosMessage(message);
      if (status != AD_STATUS_SUCCESS) break;
      return PairPositionAndVelocity(true, stamp);
    case BESTGNSSVEL:
      ORV_DEBUG(kTag) << "Expected message id: " << id << " (Best gnss Velocity data)";
      status = handleBestGnssVelMessage(message);
      if (status != AD_STATUS_SUCCESS) break;
      return PairPositionAndVelocity(false, stamp);
    case DUALANTENNAHEADING: {
      ORV_DEBUG(kTag) << "Expected message id: " << id << " Dual Antenna heading";
      status = handleDualAntennaHeadingMessage(message);
      if (status != AD_STATUS_SUCCESS) break;
      DualAntennaHeading record;
      SharedCallback<DualAntennaHeadingCallback> callback;
      {
        std::lock_guard<std::mutex> lock(records_mutex_);
        record = heading_;
        callback = heading_callback_;
      }
      Fire(callback, record, stamp);
      return AD_STATUS_SUCCESS;
    }
    // Returns directly, so an unknown id, which may be frequent, does not reach the status logging
    // below.
    default:
      ORV_DEBUG(kTag) << "Unexpected message id: " << id << ", ignored";
      return AD_STATUS_INS_PARSER_ERROR;
  }
  ORV_LOG_STATUS(status);
  return status;
}

// Called after one half has been written into gnss_, whose time is then that half's time. Position
// at 100.00 s finds no partner and waits; velocity at 100.00 s finds it valid, the difference 0 is
// inside the window, and the joint record is fired.
adStatus_t ParserNovatel::PairPositionAndVelocity(bool after_position, std::uint64_t stamp) {
  Gnss record;
  SharedCallback<GnssCallback> callback;
  {
    std::lock_guard<std::mutex> lock(records_mutex_);
    record = gnss_;
    callback = gnss_callback_;
  }
  if (after_position) {
    bestgnsspos_valid_ = true;
    bestgnsspos_time_ = record.time;
  } else {
    bestgnssvel_valid_ = true;
    bestgnssvel_time_ = record.time;
  }
  const bool partner_valid = after_position ? bestgnssvel_valid_ : bestgnsspos_valid_;
  // With no callback registered the flags stay set and later halves just overwrite the times, so
  // nothing is reported as unsynchronised while nobody listens.
  if (!(callback && *callback) || !partner_valid) return AD_STATUS_SUCCESS;

  bestgnsspos_valid_ = false;
  bestgnssvel_valid_ = false;
  if (std::fabs(bestgnsspos_time_ - bestgnssvel_time_) < kPairingWindowSeconds) {
    Fire(callback, record, stamp);
    CountMessage(&InsLatencyStatistics::gnss, record.time, stamp);
    return AD_STATUS_SUCCESS;
  }
  ORV_ERROR(kTag) << (after_position ? "unsynched bestgnsspos and bestgnssvel"
                                     : "unsynched bestgnssvel and bestgnsspos");
  // The later of the two waits for its partner.
  if (bestgnsspos_time_ > bestgnssvel_time_) {
    bestgnsspos_valid_ = true;
  } else {
    bestgnssvel_valid_ = true;
  }
  ORV_LOG_STATUS(AD_STATUS_LOCALIZATION_ERROR);
  return AD_STATUS_LOCALIZATION_ERROR;
}

void ParserNovatel::CountMessage(LatencyOfKind InsLatencyStatistics::*kind, double record_time,
                                 std::uint64_t stamp) {
  // Read once per pass and shared by its messages. The first read happens after that message's
  // Fire, so the time spent there is part of its parse delay.
  if (pass_now_ == 0) pass_now_ = time::NowNanoseconds();
  const std::uint64_t now = pass_now_;
  // Unsigned subtraction followed by the signed cast gives a negative delay when the stamp is
  // ahead: now 1000 and stamp 1200 give -200. A record time of 10.0 s with a stamp of 10020000000
  // gives a transport delay of 20000000 ns, or 20 ms.
  const auto parse_delay = static_cast<std::int64_t>(now - stamp);
  const auto transport_delay = static_cast<std::int64_t>(
      stamp - static_cast<std::uint64_t>(SecondsToNanoseconds(record_time)));
  std::lock_guard<std::mutex> lock(statistics_mutex_);
  (statistics_.*kind).Add(parse_delay, transport_delay);
}

// With the local clock, the offset is fixed at the first message and reused, which preserves the
// spacing of receiver times. If the first message reads 1000.0 s while the clock shows 1002.5 s,
// the offset is 2.5 and a message at 1001.0 s becomes 1003.5 s. The offset has no lock of its own;
// parse_mutex_ covers it on the decoding path.
double ParserNovatel::get_time(double gps_seconds) {
  const double unix_seconds = gps_seconds + kGpsToUnixSeconds;
  if (!use_local_clock_) return unix_seconds;
  if (!clock_offset_taken_) {
    clock_offset_ = time::ToSeconds(time::Now()) - unix_seconds;
    clock_offset_taken_ = true;
  }
  return unix_seconds + clock_offset_;
}

adStatus_t ParserNovatel::handleInspvaMessage(BinaryMessage const& message) {
  // The length must match exactly, because ReadLayout takes a whole InspvaBody from the pointer.
  // The other handlers keep the same rule for their layouts.
  if (message.body == nullptr || message.body_length != sizeof(InspvaBody)) {
    ORV_WARN(kTag) << "Handle incorrect size of inspva message";
    return AD_STATUS_INTERNAL_ERROR;
  }
  const auto body = ReadLayout<InspvaBody>(message.body);
  const double time = get_time(GpsSeconds(body.gps_week, body.gps_seconds));
  std::lock_guard<std::mutex> lock(records_mutex_);
  ApplyInspva(body, time, &ins_);
  return AD_STATUS_SUCCESS;
}

adStatus_t ParserNovatel::handleRawimuxMessage(BinaryMessage const& message) {
  if (message.body == nullptr || message.body_length != sizeof(RawimuxBody)) {
    ORV_WARN(kTag) << "Handle incorrect size of rawimux message";
    return AD_STATUS_INTERNAL_ERROR;
  }
  const auto body = ReadLayout<RawimuxBody>(message.body);
  // Looked up for every sample, not kept from the first one: a receiver that
  // is re-configured to another IMU mid-stream would otherwise have all later
  // samples scaled with the first type's factors.
  ImuScale scale;
  // Refusing before get_time is called means that a refused sample cannot set the local clock
  // offset.
  if (!LookupImuScale(body.imu_type, &scale)) {
    // Without factors the sample has no meaning; reporting zeros with a good
    // status would look like a vehicle at rest.
    ORV_WARN(kTag) << "Unknown IMU type " << static_cast<unsigned>(body.imu_type) << ", sample refused";
    return AD_STATUS_INS_PARSER_ERROR;
  }
  // The error flag is only logged; the sample is still applied and published.
  if (ImuReportsError(body.imu_info)) {
    ORV_WARN(kTag) << "IMU error. Status: " << std::hex << std::showbase << body.imu_status;
  }
  const double time = get_time(GpsSeconds(body.gps_week, body.gps_seconds));
  std::lock_guard<std::mutex> lock(records_mutex_);
  ApplyRawimux(body, scale, time, &imu_);
  return AD_STATUS_SUCCESS;
}

adStatus_t ParserNovatel::handleBestGnssPosMessage(BinaryMessage const& message) {
  if (message.body == nullptr || message.body_length != sizeof(BestGnssPosBody)) {
    ORV_WARN(kTag) << "Handle incorrect size of bestgnsspos message";
    return AD_STATUS_INTERNAL_ERROR;
  }
  const auto body = ReadLayout<BestGnssPosBody>(message.body);
  ORV_INFO(kTag) << "GNSS differential age " << body.differential_age;
  ORV_INFO(kTag) << "GNSS satellites tracked " << static_cast<unsigned>(body.satellites_tracked);
  // Time comes from the frame header here, as it does for velocity and heading, while INSPVA and
  // RAWIMUX carry week and seconds in the body. Position and velocity must use the same source for
  // the pairing window to make sense.
  const double time = get_time(HeaderGpsSeconds(message.header));
  std::lock_guard<std::mutex> lock(records_mutex_);
  ApplyBestGnssPos(body, time, &gnss_);
  return AD_STATUS_SUCCESS;
}

adStatus_t ParserNovatel::handleBestGnssVelMessage(BinaryMessage const& message) {
  if (message.body == nullptr || message.body_length != sizeof(BestGnssVelBody)) {
    ORV_WARN(kTag) << "Handle incorrect size of bestgnssvel message";
    return AD_STATUS_INTERNAL_ERROR;
  }
  const auto body = ReadLayout<BestGnssVelBody>(message.body);
  ORV_DEBUG(kTag) << "bestgnssvel latency " << body.latency;
  // The reported latency is logged but not subtracted from the time.
  const double time = get_time(HeaderGpsSeconds(message.header));
  std::lock_guard<std::mutex> lock(records_mutex_);
  ApplyBestGnssVel(body, time, &gnss_);
  return AD_STATUS_SUCCESS;
}

adStatus_t ParserNovatel::handleDualAntennaHeadingMessage(BinaryMessage const& message) {
  if (message.body == nullptr || message.body_length != sizeof(DualAntennaHeadingBody)) {
    ORV_ERROR(kTag) << "Handle incorrect size of dualantennaheading message";
    return AD_STATUS_INTERNAL_ERROR;
  }
  const auto body = ReadLayout<DualAntennaHeadingBody>(message.body);
  const double time = get_time(HeaderGpsSeconds(message.header));
  std::lock_guard<std::mutex> lock(records_mutex_);
  ApplyDualAntennaHeading(body, time, &heading_);
  return AD_STATUS_SUCCESS;
}

void ParserNovatel::OpenLatencyLog() {
  const std::string folder = common::utils::FileSystem::GetEnv("SENSOR_RECORD_FOLDER");
  if (folder.empty()) return;
  // One latency log per process: a second parser opening (and truncating)
  // the same file would overwrite the first one's records.
  static std::atomic<bool> claimed{false};
  // exchange lets exactly one caller see false, even when parsers start at once. The claim is not
  // given back, so a parser created after the first one has gone gets no log either.
  if (claimed.exchange(true)) {
    ORV_WARN(kTag) << "latency log already written by another parser of this process";
    return;
  }
  // back() needs a non-empty string, which the early return ensures. Both /data and /data/ give
  // /data/sensor.log.ins.
  const std::string path = folder + (folder.back() == '/' ? "" : "/") + "sensor.log.ins";
  recorder_->Open(path);
}

// The first call only takes the baseline and tries to open the log; later calls build a record
// from the current counters and the previous snapshot. statistics_mutex_ is held through the file
// work, so CountMessage waits meanwhile.
adStatus_t ParserNovatel::EvaluationCalc() {
  std::lock_guard<std::mutex> lock(statistics_mutex_);
  if (!evaluation_started_) {
    evaluation_started_ = true;
    statistics_snapshot_ = statistics_;
    std::call_once(recorder_once_, [this] { OpenLatencyLog(); });
  } else {
    const LatencyRecord record =
        MakeLatencyRecord(time::ToNanoseconds(time::NativeNow()), statistics_, statistics_snapshot_);
    // The struct goes out as raw bytes, so changing the fields or padding of LatencyRecord changes
    // the file format.
    if (recorder_->Ok()) recorder_->Write(reinterpret_cast<const std::uint8_t*>(&record), sizeof(record));
    statistics_snapshot_ = statistics_;
  }
  // Runs after the record has been built, so that the record still sees the values this clears.
  statistics_.ResetExtremes();
  return AD_STATUS_SUCCESS;
}

}  // namespace sensor
}  // namespace orvanta
