#include "driver/driver_asio_serial.h"

#include <chrono>
#include <exception>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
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
constexpr const char* kTag = "DRIVER_ASIO_SERIAL";
}  // namespace

DriverAsioSerial::DriverAsioSerial(const AsioSerialDriverConfig& config)
    : ReceiveThreadDriver(kTag, "Serial Port not inited!"),
      spare_(config.spare), device_(config.device), baud_rate_(config.baud_rate), read_size_(config.read_size) {
  (void)spare_;
  if (read_size_ == 0) {
    // A read of 0 bytes can never deliver a packet.
    ORV_ERROR(kTag) << "read_size must be at least 1; not opening " << device_;
    return;
  }
  initialised_ = initSerial() == AD_STATUS_SUCCESS;
}

DriverAsioSerial::~DriverAsioSerial() {
  Stop();
  Join();
  if (serial_ && serial_->is_open()) {
    boost::system::error_code ignored;
    serial_->close(ignored);
  }
  serial_.reset();
}

int DriverAsioSerial::initSerial() {
  try {
    serial_ = std::make_unique<boost::asio::serial_port>(io_context_);
    serial_->open(device_);
    serial_->set_option(boost::asio::serial_port_base::baud_rate(baud_rate_));
    return AD_STATUS_SUCCESS;
  } catch (const std::exception& e) {
    ORV_ERROR(kTag) << "Serial Exception: " << e.what();
    return AD_STATUS_INS_ERROR;
  }
}

adStatus_t DriverAsioSerial::Send(const RawData& data) {
  if (data.size == 0) return AD_STATUS_SUCCESS;
  try {
    if (!serial_) throw boost::system::system_error(boost::asio::error::bad_descriptor, "write");
    boost::asio::write(*serial_, boost::asio::buffer(data.data, data.size));
  } catch (const std::exception& e) {
    ORV_ERROR(kTag) << "Configured Exception: " << e.what();
    return AD_STATUS_INS_ERROR;
  }
  return AD_STATUS_SUCCESS;
}

int DriverAsioSerial::GetPacket(RawData* packet) {
  return driver_io::ReadStreamPacket(serial_.get(), read_size_, kTag, receive_thread(), &failed_reads_, packet);
}

void DriverAsioSerial::threadWorker() {
  ORV_INFO(kTag) << "Starting driver Serial thread";
  ReceiveLoop(receive_thread(), [this](RawData* data) { return GetPacket(data); });
  ORV_INFO(kTag) << "Exit driver Serial thread";
}

namespace {

std::shared_ptr<DriverBase<RawData>> CreateDriverAsioSerial(const DriverFactoryConfig<RawData>& config) {
  const auto* driver_config = GetDriverConfig<AsioSerialDriverConfig>(config, "AsioSerialDriverConfig", kTag);
  if (driver_config == nullptr) return nullptr;
  if (!driver_io::ReadSizeFits(kTag, "read_size", driver_config->read_size, config.data_config.data_size)) {
    return nullptr;
  }
  return std::make_shared<DriverAsioSerial>(*driver_config);
}

}  // namespace

ORV_REGISTER_DRIVER(RawData, ASIO_SERIAL, &CreateDriverAsioSerial)

}  // namespace sensor
}  // namespace orvanta
