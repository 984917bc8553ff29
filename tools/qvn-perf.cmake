# qvn-perf: system-level measurements of the pager link and of both programs for
# tools/perf-report. One source per sub-command, and what they share.
add_executable(qvn-perf
  ${CMAKE_CURRENT_LIST_DIR}/qvn-perf/main.cpp
  ${CMAKE_CURRENT_LIST_DIR}/qvn-perf/perf.cpp
  ${CMAKE_CURRENT_LIST_DIR}/qvn-perf/serial.cpp
  ${CMAKE_CURRENT_LIST_DIR}/qvn-perf/idle.cpp
  ${CMAKE_CURRENT_LIST_DIR}/qvn-perf/handset_serial.cpp
  ${CMAKE_CURRENT_LIST_DIR}/qvn-perf/handset_faults.cpp
  ${CMAKE_CURRENT_LIST_DIR}/qvn-perf/program.cpp
  ${CMAKE_CURRENT_LIST_DIR}/qvn-perf/handset.cpp)
qvn_target_defaults(qvn-perf)
target_link_libraries(qvn-perf PRIVATE qvn_pager_link qvn_pager_app qvn_handset_app qvn_sim_central_unit qvn_sim_handset qvn_sim_pty qvn_sim_qvs qvn_sim_harness qvn_sim_faulty_line
                      qvn_sim_recording_listener qvn_sim_handset_recording_listener qvn_sim_private_root)
target_compile_definitions(qvn-perf PRIVATE QVN_TEST_DATA_DIR="${PROJECT_SOURCE_DIR}/tests/data")
