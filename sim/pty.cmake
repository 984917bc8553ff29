# A pseudo-terminal pair standing in for a serial device: the test talks on the
# master, the program opens the slave through $QVN_ROOT/dev/COM<n>. Writing
# on the device side can be paced at a line rate (line_rate.h).
qvn_library(qvn_sim_pty SOURCES ${CMAKE_CURRENT_LIST_DIR}/pty.cpp
            ${CMAKE_CURRENT_LIST_DIR}/line_rate.cpp PUBLIC_DEPS qvn_platform)
