cmake_minimum_required(VERSION 3.24)
# Fails unless the shared library exports only vh_ symbols and at least the
# library-information exports. Run with -DLIB=<library> -DNM=<nm>.
execute_process(COMMAND "${NM}" -D --defined-only "${LIB}"
  OUTPUT_VARIABLE _out RESULT_VARIABLE _rc ERROR_VARIABLE _err)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIB}: ${_err}")
endif()
string(REPLACE "\n" ";" _lines "${_out}")
set(_names "")
set(_foreign "")
foreach(_line IN LISTS _lines)
  # "<address> <type> <name>"
  if(_line MATCHES "^[0-9a-fA-F]+ +[A-Za-z] +([^ ]+)$")
    set(_name "${CMAKE_MATCH_1}")
    list(APPEND _names "${_name}")
    if(NOT _name MATCHES "^vh_")
      list(APPEND _foreign "${_name}")
    endif()
  endif()
endforeach()
if(_foreign)
  list(JOIN _foreign "\n  " _shown)
  message(FATAL_ERROR "symbols other than vh_ exported:\n  ${_shown}")
endif()
foreach(_want vh_abi_version_major vh_abi_version_minor vh_library_version vh_status_message
        vh_last_error vh_native_retargeting_available vh_native_calibration_available
        vh_retargeting_manifest_json vh_calibration_manifest_json)
  if(NOT _want IN_LIST _names)
    message(FATAL_ERROR "${_want} is not exported")
  endif()
endforeach()
list(LENGTH _names _count)
message(STATUS "${_count} exports, all vh_")
