# The libraries as the CMake package "orvanta" for other projects:
#
#   cmake --install build --prefix /opt/orvanta
#   # in the other project, with CMAKE_PREFIX_PATH=/opt/orvanta:
#   find_package(orvanta REQUIRED)
#   target_link_libraries(app PRIVATE orvanta::roadnet)
#
# Each library of orvanta_add_library is an imported target orvanta::<name>
# carrying its include folder (<prefix>/include/orvanta) and its dependencies
# (the other libraries and the outside ones, which the package's configuration
# finds again). The variable orvanta_MONITOR_PROTO names the installed
# monitor.proto, from which a client generates its gRPC code.
include(CMakePackageConfigHelpers)

# The wrappers of outside libraries that the libraries' public interfaces
# name; they hold the system's absolute include folders and library files.
foreach(wrapper opencv_core opencv_imgproc opencv pcl ros)
  set_target_properties(orv_${wrapper} PROPERTIES EXPORT_NAME ${wrapper})
  install(TARGETS orv_${wrapper} EXPORT orvantaTargets)
endforeach()

set(ORVANTA_CMAKE_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/orvanta)
install(EXPORT orvantaTargets NAMESPACE orvanta:: DESTINATION ${ORVANTA_CMAKE_INSTALL_DIR})
set(ORVANTA_MONITOR_PROTO ${ORVANTA_PROTO_INSTALL_DIR}/monitor.proto)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/orvantaConfig.cmake.in
                              ${CMAKE_BINARY_DIR}/cmake/orvantaConfig.cmake
                              INSTALL_DESTINATION ${ORVANTA_CMAKE_INSTALL_DIR}
                              PATH_VARS ORVANTA_MONITOR_PROTO)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/cmake/orvantaConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/cmake/orvantaConfig.cmake ${CMAKE_BINARY_DIR}/cmake/orvantaConfigVersion.cmake
        DESTINATION ${ORVANTA_CMAKE_INSTALL_DIR})

# The first install step (top-level CMakeLists.txt): every file of the build
# tree that the install copies must exist, else the install stops before it
# wrote anything. ORVANTA_INSTALL_CHECK_EXTRA in the environment names more
# files to require (install_example_test names a missing one).
get_property(orvanta_installed_built GLOBAL PROPERTY ORVANTA_INSTALLED_BUILT)
list(JOIN orvanta_installed_built "\"\n  \"" orvanta_installed_lines)
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/cmake/install_check.cmake CONTENT
"# Written by OrvantaInstall.cmake: the files of the build that the install copies.
set(orvanta_missing \"\")
foreach(file
  \"${orvanta_installed_lines}\"
  \$ENV{ORVANTA_INSTALL_CHECK_EXTRA})
  if(NOT EXISTS \"\${file}\")
    list(APPEND orvanta_missing \"\${file}\")
  endif()
endforeach()
if(orvanta_missing)
  list(LENGTH orvanta_missing count)
  list(JOIN orvanta_missing \"\\n  \" missing)
  message(FATAL_ERROR \"The build in ${CMAKE_BINARY_DIR} lacks \${count} of the files the install \"
                      \"copies (it was built in part, e.g. by scripts/demo, which builds only the \"
                      \"programs it runs); nothing was installed. Build everything first \"
                      \"(cmake --build ${CMAKE_BINARY_DIR}), then install again. Missing:\\n  \${missing}\")
endif()
")
