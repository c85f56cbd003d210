# Every outside dependency as an imported or interface target, found once here.
# ROS is the exception: its config adds definitions to every target of the
# directory that finds it, so it is found in the adapters' and messages'
# directories only (see orvanta_find_ros in OrvantaRos.cmake).

find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(cereal CONFIG REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(Eigen3 REQUIRED NO_MODULE)
find_package(Boost 1.74 REQUIRED COMPONENTS system)

# cereal's JSON archives use the system rapidjson. Include
# <cereal/archives/json.hpp> before any other rapidjson header so that reader
# errors throw instead of asserting.
add_library(orv_cereal INTERFACE)
target_link_libraries(orv_cereal INTERFACE cereal::cereal)
target_compile_definitions(orv_cereal INTERFACE CEREAL_RAPIDJSON_NAMESPACE=rapidjson)
add_library(orv::cereal ALIAS orv_cereal)

# OpenCV 4 without its metapackage: no CMake config, so find it by hand.
find_path(OPENCV_INCLUDE_DIR opencv2/core.hpp PATH_SUFFIXES opencv4 REQUIRED)
foreach(comp core imgproc videoio)
  find_library(OPENCV_${comp}_LIBRARY opencv_${comp} REQUIRED)
endforeach()
add_library(orv_opencv_core INTERFACE)
target_include_directories(orv_opencv_core SYSTEM INTERFACE ${OPENCV_INCLUDE_DIR})
target_link_libraries(orv_opencv_core INTERFACE ${OPENCV_core_LIBRARY})
add_library(orv::opencv_core ALIAS orv_opencv_core)
add_library(orv_opencv_imgproc INTERFACE)
target_link_libraries(orv_opencv_imgproc INTERFACE orv_opencv_core ${OPENCV_imgproc_LIBRARY})
add_library(orv::opencv_imgproc ALIAS orv_opencv_imgproc)
add_library(orv_opencv INTERFACE)
target_link_libraries(orv_opencv INTERFACE orv_opencv_core ${OPENCV_imgproc_LIBRARY} ${OPENCV_videoio_LIBRARY})
add_library(orv::opencv ALIAS orv_opencv)

# PCL: only the common component (a plain find_package drags in VTK).
find_package(PCL 1.13 QUIET REQUIRED COMPONENTS common)
add_library(orv_pcl INTERFACE)
target_include_directories(orv_pcl SYSTEM INTERFACE ${PCL_INCLUDE_DIRS})
target_link_libraries(orv_pcl INTERFACE ${PCL_COMMON_LIBRARIES} Eigen3::Eigen)
add_library(orv::pcl ALIAS orv_pcl)

# gRPC and protobuf for the monitor service.
find_package(Protobuf REQUIRED)
find_package(gRPC CONFIG REQUIRED)

find_package(benchmark QUIET)
