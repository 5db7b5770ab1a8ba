# Install rules and the exported package: a host does
#   find_package(Ovrin REQUIRED)
#   target_link_libraries(app PRIVATE Ovrin::OvrinSDK)
include(CMakePackageConfigHelpers)

install(TARGETS OvrinSDK OvrinCore EXPORT OvrinTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/lumk DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
# The settings file and every shipped model with its licence notice (the
# cascades too, once the setup has copied them in).
install(DIRECTORY ${PROJECT_SOURCE_DIR}/data/ DESTINATION ${CMAKE_INSTALL_DATADIR}/ovrin/data)
# Beside them, where each model came from, how it was made and measured.
install(FILES ${PROJECT_SOURCE_DIR}/docs/model-files.md DESTINATION ${CMAKE_INSTALL_DATADIR}/ovrin/data)

install(EXPORT OvrinTargets NAMESPACE Ovrin:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Ovrin)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/OvrinConfig.cmake.in
  ${PROJECT_BINARY_DIR}/OvrinConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Ovrin)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/OvrinConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/OvrinConfig.cmake ${PROJECT_BINARY_DIR}/OvrinConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Ovrin)
