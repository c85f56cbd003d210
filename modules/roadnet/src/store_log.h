// Log forms shared by the two map stores.
#pragma once

#include "groundwork/log.h"

// The null-pointer line: "<file>:<line> null pointer" at ERROR, no tag.
#define HDMAP_LOG_NULL_POINTER() \
  ::orvanta::LogManager::Instance()->ERROR("{}:{} {}", ORV_LOG_FILE, __LINE__, "null pointer")
