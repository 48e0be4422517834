# The installed library as a host project finds it: `cmake --install` into a
# scratch prefix, then a small C host built through the CMake package and
# through pkg-config and run on the installed resource tree. Not in sanitizer
# builds: the host is built as any host is, without the sanitizer runtime.
if(NOT VELMO_SANITIZE)
  find_program(VELMO_PKG_CONFIG pkg-config REQUIRED)
  add_test(NAME install_and_find
    COMMAND "${CMAKE_COMMAND}" "-DBUILD=${PROJECT_BINARY_DIR}"
            "-DWORK=${CMAKE_BINARY_DIR}/test_tmp/install" "-DVERSION=${PROJECT_VERSION}"
            "-DABI_MAJOR=${VELMO_ABI_MAJOR}" "-DLIBDIR=${CMAKE_INSTALL_LIBDIR}"
            "-DCC=${CMAKE_C_COMPILER}" "-DPKG_CONFIG=${VELMO_PKG_CONFIG}"
            "-DREADELF=${CMAKE_READELF}"
            -P "${CMAKE_CURRENT_SOURCE_DIR}/install/install_test.cmake")
endif()
