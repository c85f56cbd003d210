// Test support: captures the lines handed to a log manager's logger.
//
//   orvanta::testing::LogCapture capture;            // LogManager, level TRACE
//   ... code under test ...
//   EXPECT_TRUE(capture.Contains("[DUMPER] Start recording..."));
//
// The capture replaces the manager's logger for its lifetime and restores the
// previous logger and level afterwards.
#pragma once

#include <spdlog/sinks/base_sink.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "chronicle/log_manager.h"

namespace orvanta {
namespace testing {

struct CapturedLine {
  int level;
  std::string text;
};

class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<CapturedLine> Lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines_.push_back({static_cast<int>(msg.level), std::string(msg.payload.data(), msg.payload.size())});
  }
  void flush_() override {}

 private:
  std::vector<CapturedLine> lines_;
};

template <class Manager = LogManager>
class BasicLogCapture {
 public:
  explicit BasicLogCapture(int level = kLogTrace)
      : manager_(Manager::Instance()),
        previous_logger_(manager_->logger()),
        previous_level_(manager_->level()),
        sink_(std::make_shared<CaptureSink>()) {
    manager_->set_logger(std::make_shared<spdlog::logger>("capture", sink_));
    manager_->set_level(level);
  }
  ~BasicLogCapture() {
    manager_->set_logger(previous_logger_);
    manager_->set_level(previous_level_);
  }
  BasicLogCapture(const BasicLogCapture&) = delete;
  BasicLogCapture& operator=(const BasicLogCapture&) = delete;

  std::vector<CapturedLine> Lines() const { return sink_->Lines(); }
  std::vector<std::string> Texts() const {
    std::vector<std::string> texts;
    for (const auto& line : sink_->Lines()) texts.push_back(line.text);
    return texts;
  }
  /// True when some captured line contains `fragment`.
  bool Contains(const std::string& fragment) const {
    for (const auto& line : sink_->Lines()) {
      if (line.text.find(fragment) != std::string::npos) return true;
    }
    return false;
  }
  std::size_t Count() const { return sink_->Lines().size(); }
  /// How many captured lines contain every one of `fragments`.
  int LinesWithAll(const std::vector<std::string>& fragments) const {
    int lines = 0;
    for (const auto& line : sink_->Lines()) {
      bool all = true;
      for (const auto& fragment : fragments) all = all && line.text.find(fragment) != std::string::npos;
      lines += all ? 1 : 0;
    }
    return lines;
  }
  void Clear() { sink_->Clear(); }

 private:
  Manager* manager_;
  std::shared_ptr<spdlog::logger> previous_logger_;
  int previous_level_;
  std::shared_ptr<CaptureSink> sink_;
};

using LogCapture = BasicLogCapture<LogManager>;
using FileLogCapture = BasicLogCapture<FileLogManager>;

}  // namespace testing
}  // namespace orvanta
