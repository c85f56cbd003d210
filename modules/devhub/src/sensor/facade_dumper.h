// Recording switch shared by the sensor facades: a facade without a dumper
// has nothing to switch, and a failure is logged as a status line.
#pragma once

#include <memory>

#include "devhub/dumper/dumper.h"
#include "groundwork/log.h"
#include "groundwork/status.h"

namespace orvanta {
namespace sensor {
namespace facade {

inline adStatus_t LoggedStatus(adStatus_t status) {
  if (status != AD_STATUS_SUCCESS) ORV_LOG_STATUS(status);
  return status;
}

template <typename T>
adStatus_t StartDumper(const std::shared_ptr<Dumper<T>>& dumper) {
  if (!dumper) return AD_STATUS_SUCCESS;
  return LoggedStatus(dumper->Start());
}

/// Stops the dumper and joins its thread, so the record file is complete when
/// this returns.
template <typename T>
adStatus_t StopDumper(const std::shared_ptr<Dumper<T>>& dumper) {
  if (!dumper) return AD_STATUS_SUCCESS;
  const adStatus_t status = dumper->Stop();
  if (status != AD_STATUS_SUCCESS) return LoggedStatus(status);
  return LoggedStatus(dumper->Join());
}

}  // namespace facade
}  // namespace sensor
}  // namespace orvanta
