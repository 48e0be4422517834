# Precompiled headers. Most of a translation unit's compile time here is spent
# parsing the same third-party headers again (the standard library, Eigen,
# yaml-cpp, Pinocchio's forward declarations, GoogleTest): each build tree
# parses them once per kind of target instead.
#
# A precompiled header is only accepted by a translation unit compiled with the
# same optimisation, sanitizer, position-independence and macro settings. Each
# set is therefore owned by a small object library with the same usage
# requirements as the targets that reuse it:
#
#   velmo_pch_base   libraries below the hand model (no Pinocchio)
#   velmo_pch_model  libraries from the hand model up
#   velmo_pch_test   test programs (GoogleTest; Pinocchio only where they link it)
#
# VELMO_PCH=OFF builds without them, which shows a file that forgets an include.

option(VELMO_PCH "Precompile the headers that most translation units include" ON)

set(VELMO_PCH_HEADERS
  <algorithm> <array> <cmath> <cstddef> <cstdint> <cstring> <filesystem> <fstream>
  <functional> <limits> <map> <memory> <optional> <set> <sstream> <stdexcept> <string>
  <string_view> <system_error> <unordered_map> <utility> <vector>
  <Eigen/Core> <Eigen/Geometry> <yaml-cpp/yaml.h>)
set(VELMO_PCH_MODEL_HEADERS <pinocchio/multibody/fwd.hpp>)
set(VELMO_PCH_TEST_HEADERS <gtest/gtest.h> <gmock/gmock.h>)

# velmo_pch_owner(<name> HEADERS <header>... DEPS <target>... [OPTIONS <option>...])
# An object library that compiles nothing but the precompiled header, with the
# include paths and definitions of DEPS.
function(velmo_pch_owner name)
  cmake_parse_arguments(ARG "" "" "HEADERS;DEPS;OPTIONS" ${ARGN})
  if(NOT VELMO_PCH)
    return()
  endif()
  add_library(${name} OBJECT "${PROJECT_SOURCE_DIR}/cmake/precompiled_headers.cpp")
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  target_compile_options(${name} PRIVATE ${ARG_OPTIONS})
  target_precompile_headers(${name} PRIVATE ${ARG_HEADERS})
endfunction()

# velmo_use_pch(<target> <owner>): <target> compiles with <owner>'s header.
function(velmo_use_pch target owner)
  if(VELMO_PCH)
    target_precompile_headers(${target} REUSE_FROM ${owner})
  endif()
endfunction()
