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
foreach(wrapper opencv_core opencv_imgproc opencv pcl)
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
