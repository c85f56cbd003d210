// One packet read from a Boost.Asio byte stream (TCP socket or serial port),
// shared by the TCP and serial drivers' receive threads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

#include "devhub/data_type.h"
#include "devhub/util/worker_thread.h"
#include "driver/driver_io_util.h"
#include "groundwork/clock.h"
#include "groundwork/log.h"

namespace orvanta {
namespace sensor {
namespace driver_io {

/// Reads at most `read_size` bytes of `stream` (null or closed counts as a
/// failed read) into `packet` and stamps it: the byte count, or 0 when
/// nothing was read. The wait for data runs in 200 ms slices so the thread
/// sees Stop on a silent device. A failed read (peer closed, device hung up,
/// error) fails again at once, so it is counted in `failed_reads`, logged at
/// most once per 5 s under `tag`, and followed by a 500 ms pause that the
/// Stop of `thread` (the reading thread) cuts short: the receive loop never spins on a dead stream.
template <typename Stream>
int ReadStreamPacket(Stream* stream, std::uint32_t read_size, const char* tag, const WorkerThread& thread,
                     std::atomic<std::uint64_t>* failed_reads, RawData* packet) {
  constexpr int kReadWaitMs = 200;
  constexpr std::chrono::milliseconds kFailedReadPause(500);
  boost::system::error_code ec;
  std::size_t n = 0;
  if (stream == nullptr || !stream->is_open()) {
    ec = boost::asio::error::bad_descriptor;
  } else {
    const Readiness ready = WaitReadable(stream->native_handle(), kReadWaitMs);
    if (ready == Readiness::kTimeout || ready == Readiness::kInterrupted) return 0;
    if (ready == Readiness::kError) {
      ec = boost::asio::error::bad_descriptor;
    } else {
      n = stream->read_some(boost::asio::buffer(packet->data, read_size), ec);
    }
  }
  if (!ec && n > 0) {
    packet->size = static_cast<std::uint32_t>(n);
    packet->timestamp = time::NowNanoseconds();
    return static_cast<int>(n);
  }
  failed_reads->fetch_add(1);
  ORV_INFO_EVERY_SEC(tag, 5) << "Read message timeout...Error: " << ec.message();
  thread.PauseFor(kFailedReadPause);
  return 0;
}

}  // namespace driver_io
}  // namespace sensor
}  // namespace orvanta
