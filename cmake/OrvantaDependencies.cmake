# Outside dependencies as imported or interface targets.
#
# What most libraries use is found once here, for the whole tree. The heavy
# dependencies that only a few folders use are found by the folder that uses
# them, by calling one of these macros before linking their targets:
#
#   orvanta_find_pcl()   orv::pcl (PCL's common component with Eigen)
#   orvanta_find_grpc()  protobuf::libprotobuf, protobuf::protoc,
#                        gRPC::grpc++, gRPC::grpc++_reflection,
#                        gRPC::grpc_cpp_plugin (and Protobuf_PROTOC_EXECUTABLE)
#   orvanta_find_ros()   orv::ros, orv::rosbag (OrvantaRos.cmake; its config
#                        adds definitions to every target of the directory)
#
# Each may be called any number of times, from any folder. Linking one of
# these targets without calling its macro first fails at configure time with
# "target was not found".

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
add_library(orv_opencv INTERFACE)
target_link_libraries(orv_opencv INTERFACE orv_opencv_core ${OPENCV_imgproc_LIBRARY} ${OPENCV_videoio_LIBRARY})
add_library(orv::opencv ALIAS orv_opencv)

# orvanta_find_pcl(): PCL, only the common component (a plain find_package
# links about 45 VTK libraries), behind orv::pcl. The wrapper is a normal
# target, visible from every folder once defined.
macro(orvanta_find_pcl)
  if(NOT TARGET orv_pcl)
    find_package(PCL 1.13 QUIET REQUIRED COMPONENTS common)
    add_library(orv_pcl INTERFACE)
    target_include_directories(orv_pcl SYSTEM INTERFACE ${PCL_INCLUDE_DIRS})
    target_link_libraries(orv_pcl INTERFACE ${PCL_COMMON_LIBRARIES} Eigen3::Eigen)
    add_library(orv::pcl ALIAS orv_pcl)
  endif()
endmacro()

# orvanta_find_grpc(): protobuf and gRPC with their compilers. Their imported
# targets belong to the folder that finds them, so every folder that links
# them calls this itself.
macro(orvanta_find_grpc)
  find_package(Protobuf REQUIRED)
  if(NOT TARGET gRPC::grpc++)
    find_package(gRPC CONFIG REQUIRED)
  endif()
endmacro()
