#include "groundwork/status.h"

#include <cstddef>

namespace orvanta {

namespace {

struct StatusMessage {
  std::int32_t value;
  const char* message;
};

constexpr StatusMessage kMessages[] = {
    {0, "Success"},
    {-1, "Invalid arguments"},
    {-2, "Invalid descriptor"},
    {-3, "Failed memory allocation"},
    {-4, "Internal error"},
    {-5, "Invalid image format"},
    {-6, "File not found"},
    {-7, "Invalid file format"},
    {-8, "Not implemented"},
    {-9, "invalid blob names"},
    {-10, "invalid input blobs"},
    {-11, "selector init failed"},
    {-12, "transformer init failed"},
    {-13, "curve fitter init failed"},
    {-14, "invalid height"},
    {-15, "invalid width"},
    {-16, "null pointer"},
    {-17, "invalid selector type"},
    {-18, "invalid transformer type"},
    {-19, "invalid curve fitter type"},
    {-20, "hermite cubic spline to pp failed"},
    {-21, "hermite cubic spline get knots failed"},
    {-22, "hermite cubic spline get reg failed"},
    {-23, "hermite cubic spline mat l1 norm failed"},
    {-24, "sampling interval out of range"},
    {-25, "bgr means error, you should set bgr means correctly first"},
    {-29, "load model failed, maybe model path invalid"},
    {-31, "load model parameters.json failed"},
    {-39, "canbus error"},
    {-40, "canbus vehicle error"},
    {-41, "canbus can client error"},
    {-42, "reach end of file"},
    {-51, "ins error"},
    {-52, "ins parser error"},
    {-53, "gnss transformer error"},
    {-54, "routing error"},
    {-55, "routing localization missed"},
    {-56, "routing target reached"},
    {-57, "canbus timeout error"},
    {-58, "hdmap error"},
    {-59, "calib config error"},
    {-60, "tf tree init error"},
    {-61, "localization error"},
    {-62, "time out error"},
    {-63, "data no update"},
    {-64, "no init error"},
};

}  // namespace

std::string ADGetStatusString(adStatus_t status) {
  for (const StatusMessage& row : kMessages) {
    if (row.value == static_cast<std::int32_t>(status)) return row.message;
  }
  return std::string();
}

}  // namespace orvanta
