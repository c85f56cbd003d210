// INS parser for Novatel GNSS/INS receivers sending binary logs with the
// 28-byte long header (TCP or serial chunks of any length, or recorded
// chunks in replay).
//
// Chunks are appended to a stream buffer; each frame is found by its sync
// bytes, checked by its CRC-32 and decoded into the base's records:
// INSPVA → Ins, RAWIMUX → Imu, BESTGNSSPOS + BESTGNSSVEL → Gnss (reported
// once a position and a velocity less than 0.01 s apart are paired),
// DUALANTENNAHEADING → DualAntennaHeading. Callbacks receive the receive
// stamp of the chunk that completed the frame. EvaluationCalc writes latency
// statistics to "sensor.log.ins" in the folder named by SENSOR_RECORD_FOLDER.
//
// All decoding state (stream buffer, pairing, clock offset) belongs to the
// parser, so several receivers can be parsed in one process; only the first
// parser of a process to open the latency log writes it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "devhub/parser/ins/ins_parser_base.h"
#include "devhub/parser/ins/novatel_messages.h"

namespace orvanta {
namespace sensor {

class ParserNovatel : public INSParserBase {
 public:
  /// `use_local_clock`: move message times onto the process clock, keeping
  /// their spacing (the offset is taken at the first decoded message).
  ParserNovatel(std::shared_ptr<DataBuffer<RawData>> const& buffer, bool use_local_clock);
  ~ParserNovatel() override;

  /// Chunk entry: appends the node's bytes and decodes every complete frame.
  /// -16 for a null node; 0 otherwise, whatever happened to the frames.
  adStatus_t ParseRawData(std::shared_ptr<DataBufferNode<RawData>> node) override;

  /// Frame decoder: decodes at most one frame from the front of the stream
  /// buffer. 0: one frame handled. -51: no complete frame yet (more bytes
  /// needed; nothing counted as rejected). -52: a frame start was rejected
  /// (non-binary header, CRC mismatch, unknown id, IMU type without factors).
  /// Otherwise a handler's failure (-4 wrong body size, -61 position and
  /// velocity not synchronised). Takes the parse lock.
  adStatus_t ParseRawData(const uint64_t& stamp);

  /// First call: opens the latency log. Later calls: writes one 216-byte
  /// record for the interval since the previous call. Returns 0.
  adStatus_t EvaluationCalc() override;

  static uint32_t computeCRC32(const unsigned char* data, uint64_t length);
  static uint32_t computeCRC32(unsigned int value);

  /// Unix seconds of GPS seconds `gps_seconds`, moved onto the process clock
  /// when the parser uses the local clock.
  double get_time(double gps_seconds);

  adStatus_t handleInspvaMessage(novatel::BinaryMessage const& message);
  adStatus_t handleRawimuxMessage(novatel::BinaryMessage const& message);
  adStatus_t handleBestGnssPosMessage(novatel::BinaryMessage const& message);
  adStatus_t handleBestGnssVelMessage(novatel::BinaryMessage const& message);
  adStatus_t handleDualAntennaHeadingMessage(novatel::BinaryMessage const& message);

 protected:
  /// Handles one chunk under the parse lock.
  void HandleChunk(const std::uint8_t* data, std::size_t size, std::uint64_t stamp);
  /// Bytes kept between chunks (a partial frame, or a partial sync).
  std::size_t BufferedBytes();

 private:
  adStatus_t DecodeOneFrame(std::uint64_t stamp);  // parse lock held
  adStatus_t Dispatch(const novatel::BinaryMessage& message, std::uint64_t stamp);
  adStatus_t PairPositionAndVelocity(bool after_position, std::uint64_t stamp);
  void CountMessage(LatencyOfKind InsLatencyStatistics::*kind, double record_time, std::uint64_t stamp);
  void OpenLatencyLog();

  std::vector<std::uint8_t> stream_;  ///< bytes received and not yet consumed, from `head_` on
  std::size_t head_ = 0;
  std::size_t needed_ = 0;  ///< no frame can complete before this many unconsumed bytes
  std::mutex parse_mutex_;
  /// Clock reading shared by the frames decoded in one pass (0: not read yet
  /// in this pass); the frames of a chunk are decoded within microseconds, so
  /// one reading serves their parse delays. Guarded by parse_mutex_.
  std::uint64_t pass_now_ = 0;

  double clock_offset_ = 0.0;
  bool clock_offset_taken_ = false;
  const bool use_local_clock_;

  // Position/velocity pairing.
  bool bestgnsspos_valid_ = false;
  double bestgnsspos_time_ = 0.0;
  bool bestgnssvel_valid_ = false;
  double bestgnssvel_time_ = 0.0;

  bool evaluation_started_ = false;  ///< guarded by statistics_mutex_
};

}  // namespace sensor
}  // namespace orvanta
