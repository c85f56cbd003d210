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

# orvanta_add_ros_master_fixture(<fixture>): the CTest fixture <fixture>, a ROS
# master on 127.0.0.1 on a free port, started by the test <fixture>_start and
# stopped by <fixture>_stop. Sets <fixture>_PROPERTIES in the caller: the test
# properties that require the fixture and hand the test the environment
# variable ORVANTA_ROS_MASTER_DIR, the folder whose file "port" names the
# master's port (test support: ros_common/testing/ros_master.h).
set(ORVANTA_ROS_MASTER_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/ros_master_fixture.sh)
function(orvanta_add_ros_master_fixture fixture)
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${fixture})
  add_test(NAME ${fixture}_start COMMAND ${ORVANTA_ROS_MASTER_SCRIPT} start ${dir})
  set_tests_properties(${fixture}_start PROPERTIES FIXTURES_SETUP ${fixture} TIMEOUT 120)
  add_test(NAME ${fixture}_stop COMMAND ${ORVANTA_ROS_MASTER_SCRIPT} stop ${dir})
  set_tests_properties(${fixture}_stop PROPERTIES FIXTURES_CLEANUP ${fixture} TIMEOUT 60)
  set(${fixture}_PROPERTIES FIXTURES_REQUIRED ${fixture}
      ENVIRONMENT "ORVANTA_ROS_MASTER_DIR=${dir}" PARENT_SCOPE)
endfunction()

# orvanta_stage_ros_package(<source folder> <package> <relative files>...):
# build/share/<package>/ with links to the package's files, the layout ROS's
# tools search through ROS_PACKAGE_PATH (which does not follow linked folders).
# A relative file given as NAME=TARGET links NAME to the absolute TARGET.
function(orvanta_stage_ros_package src pkg)
  set(stage ${CMAKE_BINARY_DIR}/share/${pkg})
  foreach(rel ${ARGN})
    set(target ${src}/${rel})
    if(rel MATCHES "^([^=]+)=(.+)$")
      set(rel ${CMAKE_MATCH_1})
      set(target ${CMAKE_MATCH_2})
    endif()
    get_filename_component(dir ${stage}/${rel} DIRECTORY)
    file(MAKE_DIRECTORY ${dir})
    file(CREATE_LINK ${target} ${stage}/${rel} SYMBOLIC)
  endforeach()
endfunction()
