# qvn-soak: both programs under a hostile schedule drawn from a seed, with the
# invariants checked (tools/soak.sh builds and runs it in a network namespace).
add_executable(qvn-soak ${CMAKE_CURRENT_LIST_DIR}/soak.cpp)
qvn_target_defaults(qvn-soak)
target_link_libraries(qvn-soak PRIVATE qvn_sim_soak qvn_sim_private_root)
add_dependencies(qvn-soak TRVSerialGtw MXKSerialGtw)
target_compile_definitions(qvn-soak PRIVATE
  QVN_SOAK_PAGER_PROGRAM="$<TARGET_FILE:TRVSerialGtw>"
  QVN_SOAK_HANDSET_PROGRAM="$<TARGET_FILE:MXKSerialGtw>"
  QVN_SOAK_DEFINITIONS="${PROJECT_SOURCE_DIR}/tests/data")
