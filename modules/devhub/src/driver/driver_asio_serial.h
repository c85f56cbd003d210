// Serial port driver: reads the byte stream of a device on a serial line (an
// INS receiver's binary logs) into a data buffer, and writes command bytes to
// the same port. Created by the driver factory for DriverType ASIO_SERIAL from
// an AsioSerialDriverConfig.
//
// The port is opened (raw mode, 8 data bits, no parity) and set to
// `baud_rate` once, in the constructor; only the rates Boost.Asio maps to line
// speeds are accepted (0, 50 ... 4000000; not 1500000 or 2500000). Each read
// delivers 1 to `read_size` bytes into one node, stamped with the process
// clock right after the read; there is no framing. The receive thread waits
// for data in slices of 200 ms, so Stop is seen promptly on a silent line.
// After the device hung up or a read failed, the thread pauses 500 ms before
// the next attempt and logs the failure at most once per 5 s, instead of
// spinning on a dead port. The port is never reopened.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/serial_port.hpp>

#include "devhub/driver_config.h"
#include "driver/receive_thread_driver.h"

namespace orvanta {
namespace sensor {

class DriverAsioSerial : public ReceiveThreadDriver {
 public:
  /// Copies the configuration, opens the port and sets its rate. A failure
  /// is logged and leaves the driver not initialised (Start: -4); a port that
  /// opened but refused the rate stays open for Send.
  explicit DriverAsioSerial(const AsioSerialDriverConfig& config);
  ~DriverAsioSerial() override;

  /// Writes all bytes of `data` to the port: 0, or -51 when the write fails
  /// or the port is not open. An empty record writes nothing.
  adStatus_t Send(const RawData& data) override;

  /// One read of at most `read_size` bytes into `packet`: the byte count, or
  /// 0 when nothing was read (no data within one wait slice, or a failed read
  /// after which the call has already paused). Receive thread only.
  int GetPacket(RawData* packet);

  /// Reads that failed (hang-up, end of file, error) since construction.
  std::uint64_t failed_reads() const { return failed_reads_.load(); }

 private:
  int initSerial();
  void threadWorker() override;

  std::uint32_t spare_;
  std::string device_;
  std::uint32_t baud_rate_;
  std::uint32_t read_size_;
  boost::asio::io_context io_context_;
  std::unique_ptr<boost::asio::serial_port> serial_;
  std::atomic<std::uint64_t> failed_reads_{0};
};

}  // namespace sensor
}  // namespace orvanta
