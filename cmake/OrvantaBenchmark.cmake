# Benchmarks (Google Benchmark). Performance claims live only in benchmark
# programs, never in timed tests. Each library keeps its benchmarks in its own
# bench/ folder, added unconditionally by the library's CMakeLists.txt:
#
#   orvanta_add_benchmark(<name> SOURCES ... [LIBS ...])
#
# The one rule deciding whether benchmarks are built: the option ORVANTA_BENCH
# is on and Google Benchmark is installed. When it does not hold the helper
# does nothing, so a bench/ folder needs no condition of its own (a folder
# whose benchmark needs another library, such as GeographicLib, checks only
# for that library).
find_package(benchmark QUIET)
if(ORVANTA_BENCH AND benchmark_FOUND)
  set(ORVANTA_BENCHMARKS ON)
else()
  set(ORVANTA_BENCHMARKS OFF)
  if(ORVANTA_BENCH)
    message(STATUS "Google Benchmark not found: benchmarks skipped")
  endif()
endif()

# A benchmark program bin/<name> with its own main (BENCHMARK_MAIN or one that
# prints the ratio to the reference). It reaches the library's private headers
# through the library's src/ folder next to bench/.
function(orvanta_add_benchmark name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT ORVANTA_BENCHMARKS)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/../src)
  target_link_libraries(${name} PRIVATE ${A_LIBS} benchmark::benchmark Threads::Threads)
  orvanta_target_defaults(${name})
endfunction()
