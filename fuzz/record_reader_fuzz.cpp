// libFuzzer harness: the record file reader over arbitrary bytes, with and
// without a ".sec_index" companion.
//
// Input: byte 0 selects the use (bit 0: write an index, bits 1-3: the second
// to seek to, bit 4: read whole entries into a small buffer of the caller,
// bit 5: pass over every other payload, bit 6: make the index file as long
// as its count claims, sparse, as a file that claims 2^31 offsets on a few
// bytes of disk is); bytes 1-2 (little-endian) split the
// rest into the record file and the index file. By default each entry is
// read as the replay reads it: the header first, then a buffer of exactly
// the payload's size, which the reader promises lies inside the file; so
// nothing a real file may declare is capped here. The reader must never
// crash, allocate what the files cannot hold, or copy past the buffer it is
// given (ASan watches the buffer's end).
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/record_file_reader.h"
#include "groundwork/log.h"

namespace {

bool WriteFile(const std::string& path, const std::uint8_t* data, std::size_t size) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  const bool ok = size == 0 || std::fwrite(data, 1, size, file) == size;
  std::fclose(file);
  return ok;
}

std::string Folder() {
  static const std::string folder = [] {
    char pattern[] = "/tmp/record_reader_fuzz_XXXXXX";
    const char* made = ::mkdtemp(pattern);
    return std::string(made != nullptr ? made : "/tmp");
  }();
  return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  orvanta::LogManager::Instance()->set_level(orvanta::kLogOff);
  const std::uint8_t mode = data[0];
  const std::size_t split = static_cast<std::size_t>(data[1]) | (static_cast<std::size_t>(data[2]) << 8);
  data += 3;
  size -= 3;
  const std::size_t record_size = split < size ? split : size;

  const std::string path = Folder() + "/input.rec";
  const std::string index = path + ".sec_index";
  if (!WriteFile(path, data, record_size)) return 0;
  if (mode & 1) {
    if (!WriteFile(index, data + record_size, size - record_size)) return 0;
    std::int32_t count = 0;
    if ((mode & 0x40) != 0 && size - record_size >= sizeof(count)) {
      std::memcpy(&count, data + record_size, sizeof(count));
      if (count > 0 && ::truncate(index.c_str(), static_cast<off_t>(4 + 8 * static_cast<std::uint64_t>(count))) != 0) {
        return 0;
      }
    }
  } else {
    ::unlink(index.c_str());
  }

  orvanta::sensor::RecordFileReadHandler reader;
  if (reader.open(path) != 0) {
    reader.close();
    return 0;
  }
  const std::uint32_t second = (mode >> 1) & 7;
  if (second != 0) reader.SeekToSecond(second);

  std::string topic;
  if (mode & 0x10) {
    constexpr std::size_t kCapacity = 64;
    // Exactly kCapacity bytes on the heap, so that ASan sees a copy past it.
    std::vector<std::uint8_t> buffer(kCapacity);
    for (int i = 0; i < 4096; ++i) {
      orvanta::sensor::RawData entry;
      entry.data = buffer.data();
      if (reader.ReadEntry(&topic, &entry, kCapacity) != 0) break;
      if (entry.size > kCapacity) std::abort();  // a payload larger than the buffer was accepted
    }
  } else {
    for (int i = 0; i < 4096; ++i) {
      orvanta::sensor::RawData entry;
      if (reader.ReadNextEntryHeader(&topic, &entry) != 0) break;
      // The payload was found inside the file before anything is allocated.
      if (entry.size > record_size) std::abort();
      if ((mode & 0x20) != 0 && (i & 1) != 0) {
        if (reader.SkipEntryPayload() != 0) break;
        continue;
      }
      std::vector<std::uint8_t> payload(entry.size);
      if (reader.ReadEntryPayload(payload.data(), entry.size) != 0) break;
    }
  }
  reader.close();
  return 0;
}
