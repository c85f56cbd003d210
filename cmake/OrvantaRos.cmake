# orvanta_find_ros(): find ROS 1 client libraries in the calling directory and
# define orv::ros (roscpp with its messages) and orv::rosbag (bag storage).
# roscpp's config adds -DROS_PACKAGE_NAME and a rosconsole backend define to
# every target of the directory, so call this only where ROS code lives.
macro(orvanta_find_ros)
  find_package(roscpp CONFIG REQUIRED)
  if(NOT TARGET orv_ros)
    add_library(orv_ros INTERFACE)
    target_include_directories(orv_ros SYSTEM INTERFACE ${roscpp_INCLUDE_DIRS})
    target_link_libraries(orv_ros INTERFACE ${roscpp_LIBRARIES})
    add_library(orv::ros ALIAS orv_ros)

    # rosbag_storage's pkg-config file is broken: wire it by hand.
    add_library(orv_rosbag INTERFACE)
    target_include_directories(orv_rosbag SYSTEM INTERFACE
        /usr/include/pluginlib /usr/include/class_loader /usr/include/rcutils
        /usr/include/rcpputils /usr/include/ament_index_cpp)
    target_link_libraries(orv_rosbag INTERFACE orv_ros
        rosbag_storage roslz4 roscpp_serialization rostime cpp_common)
    add_library(orv::rosbag ALIAS orv_rosbag)
  endif()
endmacro()
