# Finds MuJoCo as shipped in its PyPI wheel: headers under include/mujoco and
# only a versioned libmujoco.so.X.Y.Z (no unversioned link name).
#
# Provides the imported target MuJoCo::MuJoCo and MuJoCo_LIBRARY_DIR.
find_path(MuJoCo_INCLUDE_DIR mujoco/mujoco.h
  HINTS ${MuJoCo_ROOT} PATH_SUFFIXES include)
if(MuJoCo_INCLUDE_DIR)
  get_filename_component(_mujoco_pkg "${MuJoCo_INCLUDE_DIR}" DIRECTORY)
  file(GLOB _mujoco_libs "${_mujoco_pkg}/libmujoco.so.*" "${_mujoco_pkg}/lib/libmujoco.so.*")
  list(SORT _mujoco_libs)
  if(_mujoco_libs)
    list(GET _mujoco_libs -1 MuJoCo_LIBRARY)
    string(REGEX MATCH "[0-9]+\\.[0-9]+\\.[0-9]+$" MuJoCo_VERSION "${MuJoCo_LIBRARY}")
  endif()
endif()
include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(MuJoCo
  REQUIRED_VARS MuJoCo_LIBRARY MuJoCo_INCLUDE_DIR VERSION_VAR MuJoCo_VERSION)
if(MuJoCo_FOUND AND NOT TARGET MuJoCo::MuJoCo)
  get_filename_component(MuJoCo_LIBRARY_DIR "${MuJoCo_LIBRARY}" DIRECTORY)
  add_library(MuJoCo::MuJoCo SHARED IMPORTED)
  set_target_properties(MuJoCo::MuJoCo PROPERTIES
    IMPORTED_LOCATION "${MuJoCo_LIBRARY}"
    IMPORTED_SONAME "libmujoco.so.${MuJoCo_VERSION}"
    INTERFACE_INCLUDE_DIRECTORIES "${MuJoCo_INCLUDE_DIR}")
endif()
