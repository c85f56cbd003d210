#include "driver/driver_asio_tcp.h"

#include <chrono>
#include <exception>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include "devhub/driver_factory/driver_factory.h"
#include "driver/asio_stream_read.h"
#include "driver/driver_io_util.h"
#include "groundwork/clock.h"
#include "groundwork/log.h"

namespace orvanta {
namespace sensor {

namespace {

constexpr const char* kTag = "DRIVER_ASIO_TCP";
constexpr std::chrono::nanoseconds kConnectDeadline(3000000000LL);

using boost::asio::ip::tcp;

// Completion handler of the connect and of the deadline timer.
void AsyncResultHandler(boost::system::error_code* out, const boost::system::error_code& ec) { *out = ec; }

}  // namespace

DriverAsioTCP::DriverAsioTCP(const AsioTCPDriverConfig& config)
    : ReceiveThreadDriver(kTag, "Socket not inited!"),
      spare_(config.spare), host_(config.host), port_(config.port), read_size_(config.read_size) {
  (void)spare_;
  if (read_size_ == 0) {
    // A read of 0 bytes can never deliver a packet.
    ORV_ERROR(kTag) << "read_size must be at least 1; not connecting to " << host_ << ":" << port_;
    return;
  }
  initialised_ = initSocket() == AD_STATUS_SUCCESS;
}

DriverAsioTCP::~DriverAsioTCP() {
  Stop();
  Join();
  if (socket_ && socket_->is_open()) {
    boost::system::error_code ignored;
    socket_->shutdown(tcp::socket::shutdown_both, ignored);
    socket_->close(ignored);
  }
  socket_.reset();
}

int DriverAsioTCP::initSocket() {
  try {
    tcp::resolver resolver(io_context_);
    // A literal address needs no name resolution, and the address-configured
    // flag would refuse even 127.0.0.1 on a machine whose only interface is
    // loopback (a container, a vehicle computer before its network is up):
    // it is taken as it is. Host names are resolved, on the machine's
    // configured address families.
    boost::system::error_code not_literal;
    boost::asio::ip::make_address_v4(host_, not_literal);
    const tcp::resolver::flags flags = not_literal ? tcp::resolver::address_configured : tcp::resolver::numeric_host;
    const tcp::resolver::results_type endpoints = resolver.resolve(tcp::v4(), host_, port_, flags);
    if (endpoints.empty()) throw boost::system::system_error(boost::asio::error::host_not_found, "resolve");
    socket_ = std::make_unique<tcp::socket>(io_context_);

    // Only the first endpoint is tried.
    boost::system::error_code connect_result = boost::asio::error::connection_aborted;
    bool connect_done = false;
    socket_->async_connect(endpoints.begin()->endpoint(), [&](const boost::system::error_code& ec) {
      AsyncResultHandler(&connect_result, ec);
      connect_done = true;
    });
    boost::system::error_code timer_result = boost::asio::error::timed_out;
    boost::asio::steady_timer deadline(io_context_);
    deadline.expires_after(kConnectDeadline);
    deadline.async_wait([&](const boost::system::error_code& ec) { AsyncResultHandler(&timer_result, ec); });

    io_context_.restart();
    boost::system::error_code failure;
    while (io_context_.run_one() > 0) {
      if (connect_done && !connect_result) {
        deadline.cancel();  // its handler runs with operation_aborted; then the loop ends
      } else if (connect_done && connect_result && !failure) {
        // A refused or unreachable peer is reported at once, with its own
        // reason, rather than as a time-out after the deadline.
        failure = connect_result;
        deadline.cancel();
      } else if (!connect_done && !timer_result && !failure) {
        failure = boost::asio::error::timed_out;
        boost::system::error_code ignored;
        socket_->cancel(ignored);  // its handler runs with operation_aborted
      }
    }
    if (failure == boost::asio::error::timed_out) throw boost::system::system_error(failure, "");
    if (failure) throw boost::system::system_error(failure, "connect");
    return AD_STATUS_SUCCESS;
  } catch (const std::exception& e) {
    ORV_ERROR(kTag) << "TCP Exception: " << e.what();
    ORV_LOG_STATUS(AD_STATUS_INS_ERROR);
    if (socket_) {
      boost::system::error_code ignored;
      socket_->close(ignored);
    }
    return AD_STATUS_INS_ERROR;
  }
}

adStatus_t DriverAsioTCP::Send(const RawData& data) {
  if (data.size == 0) return AD_STATUS_SUCCESS;
  try {
    if (!socket_) throw boost::system::system_error(boost::asio::error::not_connected, "write");
    boost::asio::write(*socket_, boost::asio::buffer(data.data, data.size));
  } catch (const std::exception& e) {
    ORV_ERROR(kTag) << "Configured Exception: " << e.what();
    return AD_STATUS_INS_ERROR;
  }
  return AD_STATUS_SUCCESS;
}

int DriverAsioTCP::GetPacket(RawData* packet) {
  return driver_io::ReadStreamPacket(socket_.get(), read_size_, kTag, receive_thread(), &failed_reads_, packet);
}

void DriverAsioTCP::threadWorker() {
  ORV_INFO(kTag) << "Starting driver Asio TCP thread";
  ReceiveLoop(receive_thread(), [this](RawData* data) { return GetPacket(data); });
  ORV_INFO(kTag) << "Exit driver Asio TCP thread";
}

namespace {

std::shared_ptr<DriverBase<RawData>> CreateDriverAsioTCP(const DriverFactoryConfig<RawData>& config) {
  const auto* driver_config = GetDriverConfig<AsioTCPDriverConfig>(config, "AsioTCPDriverConfig", kTag);
  if (driver_config == nullptr) return nullptr;
  if (!driver_io::ReadSizeFits(kTag, "read_size", driver_config->read_size, config.data_config.data_size)) {
    return nullptr;
  }
  return std::make_shared<DriverAsioTCP>(*driver_config);
}

}  // namespace

ORV_REGISTER_DRIVER(RawData, ASIO_TCP, &CreateDriverAsioTCP)

}  // namespace sensor
}  // namespace orvanta
