# nifticlib's shipped CMake config is broken, so niftiio and znz are located by
# hand and wrapped in imported targets (never libnifti2, which exports the same
# symbols). Used by the build and by the installed kvrConfig.cmake; needs
# ZLIB::ZLIB.
if(NOT TARGET kvr_nifti::niftiio)
  find_path(NIFTI_INCLUDE_DIR nifti1_io.h PATH_SUFFIXES nifti REQUIRED)
  find_library(NIFTI_IO_LIBRARY niftiio REQUIRED)
  find_library(ZNZ_LIBRARY znz REQUIRED)
  add_library(kvr_nifti::znz UNKNOWN IMPORTED)
  set_target_properties(kvr_nifti::znz PROPERTIES
    IMPORTED_LOCATION "${ZNZ_LIBRARY}"
    INTERFACE_LINK_LIBRARIES ZLIB::ZLIB)
  add_library(kvr_nifti::niftiio UNKNOWN IMPORTED)
  set_target_properties(kvr_nifti::niftiio PROPERTIES
    IMPORTED_LOCATION "${NIFTI_IO_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${NIFTI_INCLUDE_DIR}"
    INTERFACE_LINK_LIBRARIES "kvr_nifti::znz;m")
endif()
