# trv-cu-sim: a simulated central unit on a pseudo-terminal or a serial device.
add_executable(trv-cu-sim ${CMAKE_CURRENT_LIST_DIR}/trv-cu-sim.cpp)
qvn_target_defaults(trv-cu-sim)
target_link_libraries(trv-cu-sim PRIVATE qvn_sim_central_unit qvn_sim_pty)
