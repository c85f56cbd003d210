// Test support for the record tests: a private temporary folder and whole-file
// reads and writes.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "groundwork/testing/temp_dir.h"

namespace record_test {

using Bytes = std::vector<std::uint8_t>;

// One temporary-folder helper for every test of the tree.
using TempDir = orvanta::testing::TempDir;

inline Bytes ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline void WriteAll(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline bool Exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

/// Little-endian bytes of an integer, appended.
template <typename T>
void Put(Bytes* out, T value) {
  for (std::size_t i = 0; i < sizeof(T); ++i) out->push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

/// A record file built independently of the writer: one topic record per
/// (id, entry size, name), an empty blob, then the given entries.
struct Entry {
  std::uint8_t id;
  std::uint64_t stamp;
  Bytes payload;
};
struct Topic {
  std::uint8_t id;
  std::uint32_t entry_size;
  std::string name;
};
inline Bytes BuildRecord(const std::vector<Topic>& topics, const std::vector<Entry>& entries) {
  Bytes out{107, static_cast<std::uint8_t>(topics.size())};
  for (const auto& t : topics) {
    out.push_back(t.id);
    Put<std::uint32_t>(&out, t.entry_size);
    out.push_back(static_cast<std::uint8_t>(t.name.size()));
    out.insert(out.end(), t.name.begin(), t.name.end());
  }
  Put<std::uint32_t>(&out, 0);
  for (const auto& e : entries) {
    out.push_back(e.id);
    Put<std::uint64_t>(&out, e.stamp);
    Put<std::uint32_t>(&out, static_cast<std::uint32_t>(e.payload.size()));
    out.insert(out.end(), e.payload.begin(), e.payload.end());
  }
  return out;
}

inline Bytes BuildIndex(std::int32_t count, const std::vector<std::uint64_t>& offsets) {
  Bytes out;
  Put<std::int32_t>(&out, count);
  for (std::uint64_t o : offsets) Put<std::uint64_t>(&out, o);
  return out;
}

}  // namespace record_test
