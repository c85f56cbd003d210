// The 14-byte CAN record both ways: any byte string read as a record, and
// every accepted record written back byte for byte; any frame written as a
// record and read back unchanged.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "devhub/data_type.h"
#include "fuzz_support.h"

using orvanta::sensor::CanFrame;
using orvanta::sensor::RawData;
using orvanta::sensor::convert_data;
using orvanta::sensor::kCanRecordSize;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  orvanta::fuzz::QuietLogs();
  return 0;
}

// Conversions that are refused end quietly; only a broken promise aborts, which the fuzzer reports
// as a crash.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Record -> frame -> record.
  std::vector<std::uint8_t> bytes(data, data + size);
  RawData record;
  record.data = bytes.data();
  record.size = static_cast<std::uint32_t>(size);
  record.timestamp = 77;
  CanFrame frame;
  // Reading a record must leave tx_param alone, so this preset value has to be there afterwards,
  // while 77 must arrive from the record.
  frame.tx_param = -5;
  if (convert_data<RawData, CanFrame>(record, &frame) == 0) {
    if (size != kCanRecordSize || frame.len > 8 || frame.timestamp != 77 || frame.tx_param != -5) std::abort();
    std::uint8_t back[kCanRecordSize] = {};
    RawData written;
    written.data = back;
    if (convert_data<CanFrame, RawData>(frame, &written) != 0) std::abort();
    if (written.size != kCanRecordSize || written.timestamp != 77 || std::memcmp(back, data, kCanRecordSize) != 0) {
      std::abort();
    }
  }

  // Frame -> record -> frame.
  if (size >= 4 + 2 + 8 + 8) {
    // The 22 bytes needed are id at 0-3, len at 4-5, data at 6-13 and timestamp at 14-21; memcpy,
    // since the input has no promised alignment.
    CanFrame sent;
    std::memcpy(&sent.id, data, 4);
    std::memcpy(&sent.len, data + 4, 2);
    std::memcpy(sent.data, data + 6, 8);
    std::memcpy(&sent.timestamp, data + 14, 8);
    std::uint8_t out[kCanRecordSize] = {};
    RawData written;
    written.data = out;
    const int status = convert_data<CanFrame, RawData>(sent, &written);
    // Must succeed exactly when len fits: 8 is written, 9 is refused.
    if ((status == 0) != (sent.len <= 8)) std::abort();
    if (status == 0) {
      CanFrame received;
      if (convert_data<RawData, CanFrame>(written, &received) != 0) std::abort();
      // All eight data bytes count even when len is smaller, so bytes beyond len must survive too.
      if (received.id != sent.id || received.len != sent.len || received.timestamp != sent.timestamp ||
          std::memcmp(received.data, sent.data, 8) != 0) {
        std::abort();
      }
    }
  }
  return 0;
}
