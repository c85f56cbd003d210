// TCP client driver: reads the byte stream of a device that serves its data on
// a TCP port (an INS receiver's binary logs) into a data buffer, and writes
// command bytes back on the same connection. Created by the driver factory
// for DriverType ASIO_TCP from an AsioTCPDriverConfig.
//
// The driver connects once, in its constructor, to the first IPv4 address of
// `host`:`port`, with a deadline of 3 s; it never reconnects (the owner builds
// a new driver for that). A literal IPv4 address is used as it is, without
// name resolution, so that it connects also where loopback is the only
// interface. Each read delivers 1 to `read_size` bytes into one
// node, stamped with the process clock right after the read; there is no
// framing. The receive thread waits for data in slices of 200 ms, so Stop is
// seen promptly on a silent connection. After the peer closed the connection
// or a read failed, the thread pauses 500 ms before the next attempt and logs
// the failure at most once per 5 s, instead of spinning on a dead connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "devhub/driver_config.h"
#include "driver/receive_thread_driver.h"

namespace orvanta {
namespace sensor {

class DriverAsioTCP : public ReceiveThreadDriver {
 public:
  /// Copies the configuration and connects (blocking for the name resolution
  /// plus at most 3 s). A failure is logged and leaves the driver not
  /// initialised (Start: -4).
  explicit DriverAsioTCP(const AsioTCPDriverConfig& config);
  ~DriverAsioTCP() override;

  /// Writes all bytes of `data` to the connection: 0, or -51 when the write
  /// fails or there is no connection. An empty record writes nothing.
  adStatus_t Send(const RawData& data) override;

  /// One read of at most `read_size` bytes into `packet`: the byte count, or
  /// 0 when nothing was read (no data within one wait slice, or a failed read
  /// after which the call has already paused). Receive thread only.
  int GetPacket(RawData* packet);

  /// Reads that failed (peer closed, reset, error) since construction.
  std::uint64_t failed_reads() const { return failed_reads_.load(); }

 private:
  int initSocket();
  void threadWorker() override;

  std::uint32_t spare_;
  std::string host_;
  std::string port_;
  std::uint32_t read_size_;
  boost::asio::io_context io_context_;
  std::unique_ptr<boost::asio::ip::tcp::socket> socket_;
  std::atomic<std::uint64_t> failed_reads_{0};
};

}  // namespace sensor
}  // namespace orvanta
