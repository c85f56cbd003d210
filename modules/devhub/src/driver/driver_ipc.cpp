#include "driver/driver_ipc.h"

#include <chrono>
#include <thread>
#include <utility>

#include "devhub/driver_factory/driver_factory.h"
#include "driver/driver_io_util.h"
#include "groundwork/clock.h"
#include "groundwork/log.h"

namespace orvanta {
namespace sensor {

namespace {
constexpr const char* kTag = "DRIVER_IPC";
constexpr int kWaitTimeoutMs = 1000;
constexpr std::chrono::milliseconds kRoomPause{2};
}  // namespace

DriverIPC::DriverIPC(const IPCDriverConfig& config)
    : ReceiveThreadDriver(kTag, "Driver IPC not inited!"),
      config_(config), use_frame_stamp_(config.use_frame_stamp) {
  if (config_.frame_size < 0) {
    ORV_ERROR(kTag) << "invalid frame_size " << config_.frame_size << " for channel " << config_.channel_name;
    ORV_ERROR(kTag) << "Shared memory IPC init failed";
    return;
  }
  // Handshake mode: the writer stores the next frame only after a read freed
  // the slot, so a slow pipeline slows the replay instead of losing frames.
  channel_ = std::make_shared<SharedMemIPC>(config_.channel_name, config_.frame_size, false);
  if (channel_->is_ready()) {
    initialised_ = true;
  } else {
    ORV_ERROR(kTag) << "Shared memory IPC init failed";
  }
}

DriverIPC::~DriverIPC() {
  Stop();
  Join();
  channel_.reset();
}

adStatus_t DriverIPC::Send(const RawData& /*data*/) { return AD_STATUS_SUCCESS; }

int DriverIPC::GetPacket(RawData* data) {
  // Called again only after the frame taken before was committed.
  in_hand_.store(false);
  if (!channel_) return -1;
  if (config_.has_room && !config_.has_room()) {
    // Asked again at once by the receive loop, which also sees a Stop.
    std::this_thread::sleep_for(kRoomPause);
    return -1;
  }
  std::uint64_t frame_stamp = 0;
  const int length = channel_->timed_get(data->data, config_.frame_size, &frame_stamp, kWaitTimeoutMs);
  if (length < 0) return -1;
  in_hand_.store(true);
  data->timestamp = use_frame_stamp_ ? frame_stamp : time::NowNanoseconds();
  data->size = static_cast<std::uint32_t>(length);
  return length;
}

bool DriverIPC::InputWaiting() {
  // The slot first, then the hand: a frame taken between the two looks is
  // missed only if the flag is read in the few instructions between the
  // take and its store.
  if (channel_ && channel_->is_ready() && !channel_->slot_free()) return true;
  return in_hand_.load();
}

void DriverIPC::threadWorker() {
  ORV_INFO(kTag) << "Starting driver IPC thread";
  ReceiveLoop(receive_thread(), [this](RawData* data) { return GetPacket(data); });
  ORV_INFO(kTag) << "Exit driver IPC thread";
}

namespace {

std::shared_ptr<DriverBase<RawData>> CreateDriverIPC(const DriverFactoryConfig<RawData>& config) {
  const auto* driver_config = GetDriverConfig<IPCDriverConfig>(config, "IPCDriverConfig", kTag);
  if (driver_config == nullptr) return nullptr;
  if (driver_config->frame_size > 0 &&
      !driver_io::ReadSizeFits(kTag, "frame_size", static_cast<std::uint64_t>(driver_config->frame_size),
                               config.data_config.data_size)) {
    return nullptr;
  }
  return std::make_shared<DriverIPC>(*driver_config);
}

}  // namespace

ORV_REGISTER_DRIVER(RawData, IPC, &CreateDriverIPC)

}  // namespace sensor
}  // namespace orvanta
