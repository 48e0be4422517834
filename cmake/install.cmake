# cmake --install <build> --prefix <dir> installs what a C host needs:
#
#   include/velmo_hand.h
#   <libdir>/libvelmo_hand.so.<abi>.<minor>, its SONAME libvelmo_hand.so.<abi> and
#            libvelmo_hand.so (<abi>: VH_ABI_VERSION_MAJOR)
#   <libdir>/cmake/velmo_hand/   the CMake package, target velmo_hand::velmo_hand
#   <libdir>/pkgconfig/velmo_hand.pc
#   share/velmo_hand/resources/  the bundled resource tree
#
# The installed library finds Pinocchio, MuJoCo and yaml-cpp through its run
# path (the project's virtual environment), without LD_LIBRARY_PATH. Every
# installed file locates the others relative to itself, so the tree can move.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)
foreach(_dir LIBDIR INCLUDEDIR DATADIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${_dir}}")
    message(FATAL_ERROR "CMAKE_INSTALL_${_dir} must be relative to the install prefix")
  endif()
endforeach()

set(VELMO_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/velmo_hand")
set(VELMO_INSTALL_RESOURCEDIR "${CMAKE_INSTALL_DATADIR}/velmo_hand/resources")

install(TARGETS velmo_hand EXPORT velmo_hand_targets
  LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}")
install(FILES "${PROJECT_SOURCE_DIR}/include/velmo_hand.h"
  DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}")
install(DIRECTORY "${PROJECT_SOURCE_DIR}/resources/"
  DESTINATION "${VELMO_INSTALL_RESOURCEDIR}")

install(EXPORT velmo_hand_targets NAMESPACE velmo_hand:: FILE velmo_handTargets.cmake
  DESTINATION "${VELMO_INSTALL_CMAKEDIR}")
configure_package_config_file("${PROJECT_SOURCE_DIR}/cmake/velmo_handConfig.cmake.in"
  "${PROJECT_BINARY_DIR}/velmo_handConfig.cmake"
  INSTALL_DESTINATION "${VELMO_INSTALL_CMAKEDIR}" PATH_VARS VELMO_INSTALL_RESOURCEDIR)
# 0.x releases may change the interface with the minor version.
write_basic_package_version_file("${PROJECT_BINARY_DIR}/velmo_handConfigVersion.cmake"
  COMPATIBILITY SameMinorVersion)
install(FILES "${PROJECT_BINARY_DIR}/velmo_handConfig.cmake"
              "${PROJECT_BINARY_DIR}/velmo_handConfigVersion.cmake"
  DESTINATION "${VELMO_INSTALL_CMAKEDIR}")

# The pkg-config file names its prefix relative to its own folder.
file(RELATIVE_PATH VELMO_PC_PREFIX "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
string(REGEX REPLACE "/$" "" VELMO_PC_PREFIX "${VELMO_PC_PREFIX}")
configure_file("${PROJECT_SOURCE_DIR}/cmake/velmo_hand.pc.in"
  "${PROJECT_BINARY_DIR}/velmo_hand.pc" @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/velmo_hand.pc"
  DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
