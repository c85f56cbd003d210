#include "devhub/util/lidar/lidar_buffer.h"

#include "groundwork/log.h"

namespace orvanta {
namespace sensor {

LidarBuffer::LidarBuffer(bool ascending, std::uint16_t full_angle)
    : full_angle_(full_angle), half_angle_(full_angle / 2), ascending_(ascending) {}

LidarBuffer::~LidarBuffer() { ClearWithoutLock(); }

adStatus_t LidarBuffer::CreateEmptyNode(LidarBufferNode** out) {
  if (out == nullptr) return AD_STATUS_NULL_POINTER;
  auto* node = new LidarBufferNode();
  node->cloud.height = 1;
  *out = node;
  return AD_STATUS_SUCCESS;
}

std::int32_t LidarBuffer::GetAngleGap(LidarBufferNode* const& from, LidarBufferNode* const& to) const {
  const std::int32_t d = static_cast<std::int32_t>(to->azimuth) - static_cast<std::int32_t>(from->azimuth);
  if (d >= half_angle_) return d - static_cast<std::int32_t>(full_angle_);
  if (d < -half_angle_) return d + static_cast<std::int32_t>(full_angle_);
  return d;
}

adStatus_t LidarBuffer::AddNode(LidarBufferNode* node) {
  if (node == nullptr) {
    ORV_LOG_STATUS(AD_STATUS_NULL_POINTER);
    return AD_STATUS_NULL_POINTER;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  node->next = node;
  if (newest_ == nullptr) {
    angle_sum_ = 0;
    oldest_ = newest_ = node;
    SetCount(node_count_ + 1);
    return AD_STATUS_SUCCESS;
  }
  const std::int32_t gap = ascending_ ? GetAngleGap(newest_, node) : GetAngleGap(node, newest_);
  newest_->angle_gap = gap;
  angle_sum_ += gap;
  newest_->next = node;
  newest_ = node;
  SetCount(node_count_ + 1);
  ClearTailNodes();
  return AD_STATUS_SUCCESS;
}

void LidarBuffer::ClearTailNodes() {
  if (reading_) return;
  const auto full = static_cast<std::int32_t>(full_angle_);
  if (angle_sum_ < full) return;
  std::uint32_t count = node_count_;
  while (oldest_ != newest_) {
    const std::int32_t rest = angle_sum_ - oldest_->angle_gap;
    if (rest < full) break;
    angle_sum_ = rest;
    oldest_ = DestoryNode(oldest_);
    --count;
  }
  SetCount(count);
}

void LidarBuffer::StartGetAll(LidarBufferNode** oldest, LidarBufferNode** newest) {
  std::lock_guard<std::mutex> lock(mutex_);
  reading_ = true;
  if (oldest != nullptr) *oldest = oldest_;
  if (newest != nullptr) *newest = newest_;
}

void LidarBuffer::EndGetAll() {
  std::lock_guard<std::mutex> lock(mutex_);
  reading_ = false;
  ClearTailNodes();
}

adStatus_t LidarBuffer::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  ClearWithoutLock();
  return AD_STATUS_SUCCESS;
}

void LidarBuffer::ClearWithoutLock() {
  LidarBufferNode* node = oldest_;
  while (node != nullptr) {
    const bool last = node == newest_;
    LidarBufferNode* next = DestoryNode(node);
    node = last ? nullptr : next;
  }
  oldest_ = newest_ = nullptr;
  angle_sum_ = 0;
  SetCount(0);
}

LidarBufferNode* LidarBuffer::DestoryNode(LidarBufferNode* node) {
  if (node == nullptr) return nullptr;
  LidarBufferNode* next = node->next;
  delete node;
  return next;
}

std::int32_t LidarBuffer::AngleSum() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return angle_sum_;
}

void LidarBuffer::SetCount(std::uint32_t count) {
  node_count_ = count;
  size_.store(count, std::memory_order_relaxed);
}

}  // namespace sensor
}  // namespace orvanta
