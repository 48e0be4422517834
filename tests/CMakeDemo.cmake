# The example host replays the bundled recordings of the dynamic OpenXR hand
# (one per side) and must keep the robot fingertips within a few millimetres
# of their targets. Generated model files go to a scratch cache folder.

set(_recordings "${PROJECT_SOURCE_DIR}/resources/recordings")
foreach(_side right left)
  add_test(NAME replay_dynamic_openxr_hand_${_side}
    COMMAND replay --max-mean-error-mm 3 "${PROJECT_SOURCE_DIR}/resources" dynamic_openxr_hand
            "${_recordings}/dynamic_openxr_hand_${_side}.csv")
  set_tests_properties(replay_dynamic_openxr_hand_${_side} PROPERTIES
    ENVIRONMENT "VELMO_HOME=${CMAKE_BINARY_DIR}/test_tmp/replay_${_side}")
endforeach()

# The physics variant plays the joints through MuJoCo: the simulated hand
# lags its commands a little, so its fingertips stay within a few millimetres.
set(_hand "${PROJECT_SOURCE_DIR}/resources/hands/dynamic_openxr_hand")
add_test(NAME replay_dynamic_openxr_hand_physics
  COMMAND replay --max-mean-error-mm 5 --config "${_hand}/dynamic_openxr_hand_physics.yaml"
          "${PROJECT_SOURCE_DIR}/resources" "${_recordings}/dynamic_openxr_hand_right.csv")
set_tests_properties(replay_dynamic_openxr_hand_physics PROPERTIES
  ENVIRONMENT "VELMO_HOME=${CMAKE_BINARY_DIR}/test_tmp/replay_physics")

# The error limit really gates the result: with a limit of 0 the host must
# replay the whole recording and then report the error as too large.
add_test(NAME replay_error_limit_fails_when_exceeded
  COMMAND replay --max-mean-error-mm 0 "${PROJECT_SOURCE_DIR}/resources" dynamic_openxr_hand
          "${_recordings}/dynamic_openxr_hand_right.csv")
set_tests_properties(replay_error_limit_fails_when_exceeded PROPERTIES
  PASS_REGULAR_EXPRESSION "mean fingertip error [0-9.]+ mm exceeds 0.000 mm"
  ENVIRONMENT "VELMO_HOME=${CMAKE_BINARY_DIR}/test_tmp/replay_limit")

# Recordings the host cannot use (a NUL byte, a folder, broken lines) end with
# exit status 1 and a message naming the file and line.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(_demo_tests "${CMAKE_CURRENT_SOURCE_DIR}/demo")
add_test(NAME replay_refuses_unusable_recordings
  COMMAND "${Python3_EXECUTABLE}" "${_demo_tests}/replay_input_test.py"
          "$<TARGET_FILE:replay>" "${PROJECT_SOURCE_DIR}/resources")
set_tests_properties(replay_refuses_unusable_recordings PROPERTIES
  ENVIRONMENT "VELMO_HOME=${CMAKE_BINARY_DIR}/test_tmp/replay_input")

# The joint angle file of the host: a row per frame, each angle under its
# joint's name, on a one-sided and a two-sided recording.
add_test(NAME replay_writes_joint_angles
  COMMAND "${Python3_EXECUTABLE}" "${_demo_tests}/replay_joints_out_test.py"
          "$<TARGET_FILE:replay>" "${PROJECT_SOURCE_DIR}/resources")
set_tests_properties(replay_writes_joint_angles PROPERTIES
  ENVIRONMENT "VELMO_HOME=${CMAKE_BINARY_DIR}/test_tmp/replay_joints")

# scripts/demo on the host built here: its report, its options and its exit
# status.
add_test(NAME demo_reports_each_run
  COMMAND "${Python3_EXECUTABLE}" "${_demo_tests}/demo_report_test.py"
          "${PROJECT_SOURCE_DIR}/scripts/demo" "$<TARGET_FILE:replay>"
          "${PROJECT_SOURCE_DIR}/resources")
set_tests_properties(demo_reports_each_run PROPERTIES
  ENVIRONMENT "VELMO_HOME=${CMAKE_BINARY_DIR}/test_tmp/demo")
