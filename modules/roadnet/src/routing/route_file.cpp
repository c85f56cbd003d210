#include "routing/route_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <locale>
#include <sstream>
#include <system_error>

namespace orvanta {
namespace hdm {

namespace {

constexpr std::size_t kFieldCount = 6;

/// Local time of a stamp as "%Y-%m-%d_%H_%M_%S.mmm". Computed in integers: a
/// stamp just below a whole second must not round up into the next one.
std::string StampText(std::uint64_t stamp_ns) {
  const std::time_t seconds = static_cast<std::time_t>(stamp_ns / 1000000000ULL);
  const unsigned millis = static_cast<unsigned>(stamp_ns % 1000000000ULL / 1000000ULL);
  std::tm local{};
  char text[64];
  if (localtime_r(&seconds, &local) == nullptr || std::strftime(text, sizeof(text), "%Y-%m-%d_%H_%M_%S", &local) == 0) {
    std::snprintf(text, sizeof(text), "%llu", static_cast<unsigned long long>(seconds));
  }
  char with_millis[80];
  std::snprintf(with_millis, sizeof(with_millis), "%s.%03u", text, millis);
  return with_millis;
}

/// Splits at every ','; "a,,b" gives three fields, "" one.
std::vector<std::string> SplitFields(const std::string& line) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = line.find(',', start);
    if (comma == std::string::npos) {
      fields.push_back(line.substr(start));
      return fields;
    }
    fields.push_back(line.substr(start, comma - start));
    start = comma + 1;
  }
}

/// A whole field as a finite decimal number (an optional sign, '+' too); no
/// blanks, no trailing characters. Independent of the global locale.
bool ParseNumber(const std::string& field, double* value) {
  const char* begin = field.data();
  const char* end = begin + field.size();
  if (begin != end && *begin == '+' && end - begin > 1 && begin[1] != '-' && begin[1] != '+') ++begin;
  const auto result = std::from_chars(begin, end, *value);
  return result.ec == std::errc() && result.ptr == end && std::isfinite(*value);
}

bool WriteAll(int fd, const std::string& content) {
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::string RouteFilePath(const std::string& path, std::uint64_t stamp_ns) {
  if (path.find(".csv") != std::string::npos) return path;
  return path + "/base_route_" + StampText(stamp_ns) + ".csv";
}

bool IsWritableRouteId(const std::string& id) { return id.find_first_of(",\n") == std::string::npos; }

std::string FormatRouteLine(const RouteFileLine& line) {
  std::ostringstream out;
  out.imbue(std::locale::classic());
  out.setf(std::ios::fixed, std::ios::floatfield);
  out.precision(10);
  out << line.road_id << ',' << line.section_id << ',' << line.lane_id << ',' << line.point.lon << ','
      << line.point.lat << ',' << line.point.height;
  return out.str();
}

bool ParseRouteFile(std::istream& in, std::vector<RouteFileLine>* lines, std::string* error) {
  lines->clear();
  std::string text;
  if (!std::getline(in, text)) {
    *error = "the file is empty";
    return false;
  }
  // A file written with CR LF line ends (a Windows editor) is named as such:
  // every line would otherwise seem wrong for another reason.
  const auto crlf = [error](std::size_t number, const std::string& line) {
    if (line.empty() || line.back() != '\r') return false;
    *error = "line " + std::to_string(number) +
             " ends in a carriage return (CR LF line ends); a route file's lines end in LF alone";
    return true;
  };
  if (crlf(1, text)) return false;
  // A byte order mark (some editors put one in front of UTF-8 text) is named
  // as such: the header would otherwise seem wrong with no visible cause.
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) {
    *error = "line 1 starts with a UTF-8 byte order mark (EF BB BF); a route file starts with its header \"" +
             std::string(kRouteFileHeader) + "\"";
    return false;
  }
  // A file without its header would otherwise lose its first lane unread.
  if (text != kRouteFileHeader) {
    *error = "line 1 is not the header \"" + std::string(kRouteFileHeader) + "\"";
    return false;
  }
  std::size_t number = 1;
  while (std::getline(in, text)) {
    ++number;
    if (crlf(number, text)) {
      lines->clear();
      return false;
    }
    const std::vector<std::string> fields = SplitFields(text);
    if (fields.size() != kFieldCount) {
      *error = "line " + std::to_string(number) + " has " + std::to_string(fields.size()) + " fields instead of " +
               std::to_string(kFieldCount);
      lines->clear();
      return false;
    }
    RouteFileLine line{fields[0], fields[1], fields[2], PointLLH_t{}};
    double* const numbers[3] = {&line.point.lon, &line.point.lat, &line.point.height};
    for (std::size_t i = 0; i < 3; ++i) {
      if (!ParseNumber(fields[3 + i], numbers[i])) {
        *error = "line " + std::to_string(number) + ": field " + std::to_string(4 + i) + " is not a number";
        lines->clear();
        return false;
      }
    }
    lines->push_back(std::move(line));
  }
  if (lines->empty()) {
    *error = "the file holds no route line";
    return false;
  }
  return true;
}

bool WriteFileAtomically(const std::string& path, const std::string& content, std::string* error) {
  static std::atomic<unsigned> counter{0};
  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp = path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter.fetch_add(1));
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    *error = std::strerror(errno);
    return false;
  }
  bool ok = WriteAll(fd, content) && ::fsync(fd) == 0;
  int saved_errno = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    saved_errno = errno;
  }
  if (ok && ::rename(temp.c_str(), path.c_str()) != 0) {
    ok = false;
    saved_errno = errno;
  }
  if (!ok) {
    ::unlink(temp.c_str());
    *error = std::strerror(saved_errno);
  }
  return ok;
}

}  // namespace hdm
}  // namespace orvanta
