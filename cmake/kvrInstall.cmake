# cmake --install <build> --prefix P puts kvralign into P/bin, libkvr.a into
# P/lib, the library's headers into P/include/kvr (included by their bare
# names) and the CMake package kvr (target kvr::kvr) into P/lib/cmake/kvr.
# Install from a Release build: a sanitized library passes the sanitizer link
# options on to whatever links it.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(KVR_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/kvr)
install(TARGETS kvr EXPORT kvrTargets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
if(TARGET kvralign)
  install(TARGETS kvralign RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
file(GLOB_RECURSE KVR_HEADERS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/*.h)
install(FILES ${KVR_HEADERS} ${PROJECT_BINARY_DIR}/generated/kvrVersion.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kvr)

install(EXPORT kvrTargets NAMESPACE kvr:: DESTINATION ${KVR_PACKAGE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/kvrConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/kvrConfig.cmake INSTALL_DESTINATION ${KVR_PACKAGE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/kvrConfigVersion.cmake COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/kvrConfig.cmake ${PROJECT_BINARY_DIR}/kvrConfigVersion.cmake
              ${PROJECT_SOURCE_DIR}/cmake/kvrFindNifti.cmake
        DESTINATION ${KVR_PACKAGE_DIR})
