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

# Where an install puts the ROS side, laid out as catkin lays out an install
# space: each ROS package in <prefix>/share/<package>, a package's programs in
# <prefix>/lib/<package> (where roslaunch and rosrun look in a prefix that
# carries catkin's marker file .catkin and is on CMAKE_PREFIX_PATH), message
# headers in <prefix>/include/<package>, Python classes in Debian's
# <prefix>/lib/python3/dist-packages. <prefix>/setup.bash sets the search
# paths.
set(ORVANTA_ROS_SHARE_INSTALL_DIR share)
set(ORVANTA_PYTHON_INSTALL_DIR lib/python3/dist-packages)
# The monitor's gRPC service description (monitor.proto), for clients.
set(ORVANTA_PROTO_INSTALL_DIR ${ORVANTA_ROS_SHARE_INSTALL_DIR}/orvanta/proto)

# orvanta_install_ros_programs(<package> <program targets>...): the programs
# in <prefix>/bin, where PATH finds them, with links in <prefix>/lib/<package>
# for roslaunch and rosrun, and the marker file .catkin (left alone when the
# prefix has one). The programs find the libraries in <prefix>/lib by their
# run path.
function(orvanta_install_ros_programs pkg)
  # lib/<package> is catkin's fixed place, also where the libraries go to a
  # multiarch folder.
  file(RELATIVE_PATH bin_to_lib /prefix/${CMAKE_INSTALL_BINDIR} /prefix/${CMAKE_INSTALL_LIBDIR})
  file(RELATIVE_PATH pkg_to_bin /prefix/lib/${pkg} /prefix/${CMAKE_INSTALL_BINDIR})
  set_target_properties(${ARGN} PROPERTIES INSTALL_RPATH "$ORIGIN/${bin_to_lib}")
  install(TARGETS ${ARGN} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  orvanta_install_built_targets(${ARGN})
  set(root "\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}")
  install(CODE "file(MAKE_DIRECTORY \"${root}/lib/${pkg}\")")
  foreach(program ${ARGN})
    install(CODE "file(CREATE_LINK \"${pkg_to_bin}/${program}\" \"${root}/lib/${pkg}/${program}\" SYMBOLIC)")
  endforeach()
  install(CODE "if(NOT EXISTS \"${root}/.catkin\")\n  file(WRITE \"${root}/.catkin\" \"\")\nendif()")
endfunction()

# orvanta_install_program_libraries(<shared library targets>...): libraries
# that only the programs use (no headers, not part of the CMake package), in
# <prefix>/lib beside the package's libraries, which they find there.
function(orvanta_install_program_libraries)
  set_target_properties(${ARGN} PROPERTIES INSTALL_RPATH "$ORIGIN")
  install(TARGETS ${ARGN} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  orvanta_install_built_targets(${ARGN})
endfunction()

# orvanta_write_setup(): setup.bash for the build tree (build/setup.bash) and
# for an install (<prefix>/setup.bash, which finds its prefix from its own
# place, so the prefix may be moved, also when sourced through a symbolic
# link to it).
function(orvanta_write_setup)
  set(ORVANTA_SETUP_ROOT "orvanta_root=\"${CMAKE_BINARY_DIR}\"")
  set(ORVANTA_SETUP_PYTHON_DIR msgs/python)
  set(ORVANTA_SETUP_INSTALL_LINES "")
  configure_file(${PROJECT_SOURCE_DIR}/cmake/setup.bash.in ${CMAKE_BINARY_DIR}/setup.bash @ONLY)

  string(JOIN "\n" ORVANTA_SETUP_ROOT
      "orvanta_root=\"\${BASH_SOURCE[0]}\""
      "[ -L \"$orvanta_root\" ] && orvanta_root=\"$(readlink -f \"$orvanta_root\")\""
      "orvanta_root=\"$(cd \"$(dirname \"$orvanta_root\")\" && pwd)\"")
  set(ORVANTA_SETUP_PYTHON_DIR ${ORVANTA_PYTHON_INSTALL_DIR})
  set(ORVANTA_SETUP_INSTALL_LINES
      "# An install: its shared libraries, and the prefix for CMake's find_package()\n"
      "# and for roslaunch and rosrun (the programs' links in lib/<package>).\n"
      "orvanta_prepend LD_LIBRARY_PATH \"$orvanta_root/${CMAKE_INSTALL_LIBDIR}\"\n"
      "orvanta_prepend CMAKE_PREFIX_PATH \"$orvanta_root\"")
  string(JOIN "" ORVANTA_SETUP_INSTALL_LINES ${ORVANTA_SETUP_INSTALL_LINES})
  configure_file(${PROJECT_SOURCE_DIR}/cmake/setup.bash.in ${CMAKE_BINARY_DIR}/cmake/install/setup.bash @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/cmake/install/setup.bash DESTINATION .)
endfunction()
