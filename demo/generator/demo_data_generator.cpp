// demo_data_generator: writes the demo's sample recordings and its sensor
// configuration folder. The committed files under demo/data and demo/config
// are this program's output (scripts/demo-data regenerates them); a test
// checks that they still are.
//
//   demo_data_generator --data DIR [--seconds N]   record files and replay.json
//   demo_data_generator --config DIR               sensor configuration folder
//   demo_data_generator --expect W [--seconds N]   what the first W seconds of
//                                                  that recording hold, per topic
//                                                  (scripts/demo judges losses
//                                                  against it)
//   --radar esr                                    the variant of the scene with
//                                                  a Delphi ESR front radar
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include "demo_traffic.h"

namespace {

// The usage: asked for (--help), on standard output with status 0; after a
// wrong command line, on standard error with status 2.
int Usage(bool asked = false) {
  std::ostream& out = asked ? std::cout : std::cerr;
  out << "usage: demo_data_generator [--data DIR [--seconds N]] [--config DIR] [--radar x08|esr]\n"
         "       demo_data_generator --expect W [--seconds N]\n"
         "  --data DIR     write the record files and replay.json into DIR\n"
         "  --seconds N    length of the recording, 1 to "
      << orvanta::demo::kMaxSeconds << " (default " << orvanta::demo::kBundledSeconds << ")\n"
      << "  --config DIR   write the sensor configuration folder into DIR\n"
         "  --expect W     print what the first W seconds (1 to N) of the recording hold: lines\n"
         "                 \"vehicle COUNT\", \"radar COUNT\", \"lidar NAME COUNT\", \"fusion COUNT\"\n"
         "  --radar MODEL  the front radar: x08 (Continental X08, the bundled files) or esr (Delphi ESR)\n"
         "  --help         print this and exit\n";
  return asked ? 0 : 2;
}

bool ParseSeconds(const std::string& text, std::uint32_t* out) {
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  const unsigned long value = std::stoul(text);
  if (value < 1 || value > orvanta::demo::kMaxSeconds) return false;
  *out = static_cast<std::uint32_t>(value);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string data_dir, config_dir;
  std::uint32_t seconds = orvanta::demo::kBundledSeconds;
  std::uint32_t window = 0;
  orvanta::demo::RadarModel radar = orvanta::demo::RadarModel::kContinentalX08;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") return Usage(true);
    if (i + 1 >= argc) return Usage();
    const std::string value = argv[++i];
    if (arg == "--data") {
      data_dir = value;
    } else if (arg == "--config") {
      config_dir = value;
    } else if (arg == "--seconds") {
      if (!ParseSeconds(value, &seconds)) return Usage();
    } else if (arg == "--expect") {
      if (!ParseSeconds(value, &window)) return Usage();
    } else if (arg == "--radar") {
      if (value == "x08") {
        radar = orvanta::demo::RadarModel::kContinentalX08;
      } else if (value == "esr") {
        radar = orvanta::demo::RadarModel::kDelphiEsr;
      } else {
        return Usage();
      }
    } else {
      return Usage();
    }
  }
  if (window != 0) {
    if (window > seconds || !data_dir.empty() || !config_dir.empty()) return Usage();
    const orvanta::demo::SpanItems items = orvanta::demo::ItemsInSpan(seconds, window);
    std::cout << "vehicle " << items.vehicle_reports << "\nradar " << items.radar_lists << "\nlidar "
              << orvanta::demo::kFusionLidar << " " << items.fusion_lidar_clouds << "\nlidar "
              << orvanta::demo::kSecondLidar << " " << items.second_lidar_clouds << "\nfusion " << items.fused_clouds
              << "\n";
    return 0;
  }
  if (data_dir.empty() && config_dir.empty()) return Usage();
  std::string error;
  for (const std::string& dir : {data_dir, config_dir}) {
    std::error_code ec;
    if (!dir.empty()) std::filesystem::create_directories(dir, ec);
    if (ec) {
      std::cerr << "demo_data_generator: cannot create " << dir << ": " << ec.message() << "\n";
      return 1;
    }
  }
  if (!data_dir.empty() && !orvanta::demo::WriteDemoData(data_dir, seconds, radar, &error)) {
    std::cerr << "demo_data_generator: " << error << "\n";
    return 1;
  }
  if (!config_dir.empty() && !orvanta::demo::WriteDemoConfig(config_dir, radar, &error)) {
    std::cerr << "demo_data_generator: " << error << "\n";
    return 1;
  }
  return 0;
}
