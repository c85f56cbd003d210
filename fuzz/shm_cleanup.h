// Removes every /dev/shm entry of one harness process (objects and the
// semaphores a fuzzed header made the code open), between inputs.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <string>

namespace orvanta {
namespace fuzz {

inline void RemoveShmEntries(const std::string& token) {
  DIR* dir = opendir("/dev/shm");
  if (dir == nullptr) return;
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.find(token) != std::string::npos) unlink(("/dev/shm/" + name).c_str());
  }
  closedir(dir);
}

}  // namespace fuzz
}  // namespace orvanta
