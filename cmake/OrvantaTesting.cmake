# Tests: GoogleTest, each case discovered as its own CTest test so that it runs
# in its own process (the system keeps process-wide singletons: clock, log
# manager, rate-limit counters, registries).
find_package(GTest REQUIRED)
include(GoogleTest)

# Each test's time limit is a hang guard only. The sanitizer builds run 2 to
# 15 times slower, more so on a loaded machine, so their guard is longer.
if(ORVANTA_SANITIZE OR ORVANTA_TSAN)
  set(ORVANTA_TEST_TIMEOUT 900)
else()
  set(ORVANTA_TEST_TIMEOUT 120)
endif()

# The tests that run the whole system (every program at once: the demo runs,
# the launch files, the system from an install) keep their channels, ports and
# processes apart from everything else, so they run beside the rest of the
# suite, but one at a time: several whole systems at once on a small machine
# would test its scheduler. They are the longest chain of the suite, so they
# start first (COST; a fresh clone has no timings of earlier runs).
# Under ThreadSanitizer the programs run several times slower than the
# recordings' pace already; beside a full suite of such builds they fall
# further behind their clock than they publish (a demo run shed a fifth of its
# clouds), so there they run alone, as they did everywhere before.
if(ORVANTA_TSAN)
  set(orvanta_whole_system_PROPERTIES RUN_SERIAL TRUE)
else()
  set(orvanta_whole_system_PROPERTIES RESOURCE_LOCK whole_system COST 10000)
endif()

# orvanta_add_test(<name> SOURCES ... LIBS ... [LABELS ...] [PROPERTIES ...])
function(orvanta_add_test name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS;LABELS;PROPERTIES" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
  orvanta_target_defaults(${name})
  target_compile_definitions(${name} PRIVATE
      ORVANTA_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/data")
  set(props "")
  if(A_LABELS)
    list(APPEND props LABELS "${A_LABELS}")
  endif()
  gtest_discover_tests(${name}
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT ${ORVANTA_TEST_TIMEOUT} ${props} ${A_PROPERTIES})
endfunction()
