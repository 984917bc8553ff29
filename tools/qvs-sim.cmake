# qvs-sim: a simulated management service on UDP 127.0.0.1 (see README.md).
add_executable(qvs-sim ${CMAKE_CURRENT_LIST_DIR}/qvs-sim.cpp)
qvn_target_defaults(qvs-sim)
target_link_libraries(qvs-sim PRIVATE qvn_sim_qvs)
