/*
 * Creates one scratch directory per process on the first call and returns that same path
 * afterwards, whatever stem later calls pass; an exit handler deletes the tree.
 */
#include "fuzz_support.h"

#include <unistd.h>

#include <filesystem>

namespace orvanta {
namespace fuzz {

namespace {

std::string& Folder() {
  static std::string folder;
  return folder;
}

void RemoveFolder() {
  std::error_code ignored;
  if (!Folder().empty()) std::filesystem::remove_all(Folder(), ignored);
}

}  // namespace

std::string ScratchFolder(const char* stem) {
  if (Folder().empty()) {
    // Memory-backed when possible: harnesses write files for every input.
    const char* tmp = std::getenv("TMPDIR");
    std::string base = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    // A TMPDIR that is set but empty still rules out /dev/shm and yields /tmp.
    if (tmp == nullptr && access("/dev/shm", W_OK) == 0) base = "/dev/shm";
    std::string pattern = base + "/" + stem + "_XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    Folder() = pattern;
    // Registered after the static string is constructed, so the handler runs before that string is
    // destroyed.
    std::atexit(RemoveFolder);
  }
  return Folder();
}

}  // namespace fuzz
}  // namespace orvanta
