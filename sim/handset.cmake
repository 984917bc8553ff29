# A simulated handset speaking the handset's ASCII protocol on a pseudo-terminal.
qvn_library(qvn_sim_handset SOURCES ${CMAKE_CURRENT_LIST_DIR}/handset.cpp PUBLIC_DEPS qvn_sim_pty)
