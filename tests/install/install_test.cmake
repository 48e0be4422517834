# Installs the build into a fresh prefix, then builds the host of
# install_host.c against it twice, through the CMake package and through
# pkg-config, and runs each on the installed resource tree with no
# LD_LIBRARY_PATH. Run with
#   -DBUILD=<build folder> -DWORK=<scratch folder> -DVERSION=<project version>
#   -DABI_MAJOR=<interface major> -DLIBDIR=<install libdir> -DCC=<C compiler>
#   -DPKG_CONFIG=<pkg-config> -DREADELF=<readelf>
cmake_minimum_required(VERSION 3.24)
set(_here "${CMAKE_CURRENT_LIST_DIR}")
set(_prefix "${WORK}/prefix")

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _out)
  if(NOT _rc EQUAL 0)
    list(JOIN ARGN " " _cmd)
    message(FATAL_ERROR "failed (${_rc}): ${_cmd}\n${_out}")
  endif()
  set(run_output "${_out}" PARENT_SCOPE)
endfunction()

# Runs the host with a user cache of its own and without LD_LIBRARY_PATH.
function(run_host host resources)
  run("${CMAKE_COMMAND}" -E env --unset=LD_LIBRARY_PATH "VELMO_HOME=${WORK}/home"
      "${host}" "${resources}" "${VERSION}")
  message(STATUS "${host}:\n${run_output}")
endfunction()

file(REMOVE_RECURSE "${WORK}")
run("${CMAKE_COMMAND}" --install "${BUILD}" --prefix "${_prefix}")

set(_lib "${_prefix}/${LIBDIR}/libvelmo_hand.so")
foreach(_file "${_prefix}/include/velmo_hand.h" "${_lib}" "${_lib}.${ABI_MAJOR}"
              "${_prefix}/share/velmo_hand/resources/hands/dynamic_openxr_hand")
  if(NOT EXISTS "${_file}")
    message(FATAL_ERROR "not installed: ${_file}")
  endif()
endforeach()
run("${READELF}" -d "${_lib}")
if(NOT run_output MATCHES "\\(SONAME\\)[^\n]*\\[libvelmo_hand\\.so\\.${ABI_MAJOR}\\]")
  message(FATAL_ERROR "SONAME is not libvelmo_hand.so.${ABI_MAJOR}:\n${run_output}")
endif()

# The CMake package.
run("${CMAKE_COMMAND}" -S "${_here}/consumer" -B "${WORK}/cmake_host"
    "-DCMAKE_PREFIX_PATH=${_prefix}" "-DCMAKE_C_COMPILER=${CC}")
run("${CMAKE_COMMAND}" --build "${WORK}/cmake_host")
file(STRINGS "${WORK}/cmake_host/package.txt" _package)
list(GET _package 0 _package_version)
list(GET _package 1 _package_resources)
if(NOT _package_version STREQUAL VERSION)
  message(FATAL_ERROR "the CMake package says version ${_package_version}, not ${VERSION}")
endif()
run_host("${WORK}/cmake_host/install_host" "${_package_resources}")

# pkg-config.
set(ENV{PKG_CONFIG_PATH} "${_prefix}/${LIBDIR}/pkgconfig")
run("${PKG_CONFIG}" --cflags --libs velmo_hand)
string(STRIP "${run_output}" _flags)
separate_arguments(_flags UNIX_COMMAND "${_flags}")
run("${PKG_CONFIG}" --variable=resourcedir velmo_hand)
string(STRIP "${run_output}" _pc_resources)
file(REAL_PATH "${_pc_resources}" _pc_resources)
file(REAL_PATH "${_package_resources}" _package_resources)
if(NOT _pc_resources STREQUAL _package_resources)
  message(FATAL_ERROR "pkg-config's resourcedir ${_pc_resources} is not the package's "
                      "${_package_resources}")
endif()
file(MAKE_DIRECTORY "${WORK}/pkg_host")
run("${PKG_CONFIG}" --variable=libdir velmo_hand)
string(STRIP "${run_output}" _pc_libdir)
run("${CC}" -std=c11 -Wall -Wextra -Wpedantic -Werror "${_here}/install_host.c" ${_flags}
    "-Wl,-rpath,${_pc_libdir}" -o "${WORK}/pkg_host/install_host")
run_host("${WORK}/pkg_host/install_host" "${_pc_resources}")
