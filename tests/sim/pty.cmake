# A pseudo-terminal pair standing in for a serial device: the test talks on the
# master, the program opens the slave through $QVN_ROOT/dev/COM<n>.
qvn_library(qvn_sim_pty SOURCES ${CMAKE_CURRENT_LIST_DIR}/pty.cpp PUBLIC_DEPS qvn_platform)
