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
# suite. They are its longest chain, so they start first (COST; a fresh clone
# has no timings of earlier runs) and run in two lanes, one whole system in
# each at a time (a resource lock per lane; a test names its lane, so that the
# lanes take about the same time): more whole systems at once on a small
# machine would test its scheduler.
# Under AddressSanitizer the rest of the suite takes longer than the chain:
# one lane there, the lighter load.
# Under ThreadSanitizer the programs run several times slower than the
# recordings' pace already; beside a full suite of such builds, or beside
# another whole system, they fall further behind their clock than they
# publish (a demo run shed a fifth of its clouds; two demos at once left a
# report more than 1 s behind the clock). There a test that judges what the
# programs lost (JUDGES_LOSS: the demo runs that check the report) runs alone;
# the others (the launch files, a refused configuration) keep their lanes.
# A replay faster than the recordings' pace (FAST_REPLAY) asks the nodes to
# keep a tick a fraction of a second late at most (a lidar revolution a second
# of the node's clock old is counted, not published: a fifth of a second of
# wall time at rate 5); under AddressSanitizer, beside a full suite of such
# builds on a loaded machine, ticks came that late (2 of 47 clouds of a lidar
# counted, not published): there it runs alone.
# orvanta_whole_system_properties(<var> <lane 1 or 2> [JUDGES_LOSS]
#                                 [FAST_REPLAY]): the properties of a
# whole-system test in <var>.
function(orvanta_whole_system_properties var lane)
  cmake_parse_arguments(A "JUDGES_LOSS;FAST_REPLAY" "" "" ${ARGN})
  if(NOT lane MATCHES "^[12]$")
    message(FATAL_ERROR "orvanta_whole_system_properties: lane ${lane} is not 1 or 2")
  endif()
  if(ORVANTA_TSAN AND A_JUDGES_LOSS)
    set(props RUN_SERIAL TRUE)
  elseif(ORVANTA_SANITIZE)
    set(props RESOURCE_LOCK whole_system COST 10000)
    if(A_FAST_REPLAY)
      list(APPEND props RUN_SERIAL TRUE)
    endif()
  else()
    set(props RESOURCE_LOCK whole_system_${lane} COST 10000)
  endif()
  set(${var} ${props} PARENT_SCOPE)
endfunction()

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
