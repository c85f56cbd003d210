// The data buffer instances of the sensor library, compiled once here.
#include "util/data_buffer_impl.h"

namespace orvanta {
namespace sensor {

namespace buffer_log {

// Called by the wait methods when an id is at or past the registered count; they then return false
// without touching a consumer slot.
void UnknownConsumer(unsigned int id) {
  ORV_ERROR_EVERY_SEC("DATA_BUFFER", 1) << "consumer " << id << " is not registered";
}

// CommitLocked calls this with the buffer mutex held and before it changes the ring, so the first
// commit stands. The id is the one given at creation, not the commit sequence.
void CommittedTwice(std::uint64_t id) {
  ORV_ERROR_EVERY_SEC("DATA_BUFFER", 1) << "node " << id << " committed twice; ignored";
}

// The producer still gets its node and a success status; no cursor is cut.
void NoDropPolicy() { ORV_ERROR_EVERY_SEC("DATA_BUFFER", 1) << "no drop policy configured; backlog kept"; }

}  // namespace buffer_log

// The member definitions are in the impl header, so another element type needs its own line in
// each group, or must be instantiated where that header is included.
template struct DataBufferNode<RawData>;
template struct DataBufferNode<CanFrame>;
template struct DataBufferNode<TopicRawData>;
template class MemoryPool<RawData>;
template class MemoryPool<CanFrame>;
template class MemoryPool<TopicRawData>;
template class DataBuffer<RawData>;
template class DataBuffer<CanFrame>;
template class DataBuffer<TopicRawData>;
// The policies are free functions that the buffer calls only through its configured drop policy,
// so instantiating the class does not emit them.
template adStatus_t DropAll<RawData>(std::vector<std::shared_ptr<DataBufferNode<RawData>>>*, std::vector<int>*,
                                     const std::shared_ptr<DataBufferNode<RawData>>&);
template adStatus_t DropAll<CanFrame>(std::vector<std::shared_ptr<DataBufferNode<CanFrame>>>*, std::vector<int>*,
                                      const std::shared_ptr<DataBufferNode<CanFrame>>&);
template adStatus_t DropAll<TopicRawData>(std::vector<std::shared_ptr<DataBufferNode<TopicRawData>>>*,
                                          std::vector<int>*, const std::shared_ptr<DataBufferNode<TopicRawData>>&);
// Cuts at most one consumer per call: with cursors at ids 5 and 90 and the tail at 100, only the
// first can go, and only if 95 exceeds kDropSlowMaxLag.
template adStatus_t DropSlow<RawData>(std::vector<std::shared_ptr<DataBufferNode<RawData>>>*, std::vector<int>*,
                                      const std::shared_ptr<DataBufferNode<RawData>>&);
template adStatus_t DropSlow<CanFrame>(std::vector<std::shared_ptr<DataBufferNode<CanFrame>>>*, std::vector<int>*,
                                       const std::shared_ptr<DataBufferNode<CanFrame>>&);
template adStatus_t DropSlow<TopicRawData>(std::vector<std::shared_ptr<DataBufferNode<TopicRawData>>>*,
                                           std::vector<int>*, const std::shared_ptr<DataBufferNode<TopicRawData>>&);

}  // namespace sensor
}  // namespace orvanta
