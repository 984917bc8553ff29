# A serial line with faults drawn from a seed between a program's COM port and
# a device simulator: garbled, lost, noisy or late units in either direction,
# unplugged and plugged back.
qvn_library(qvn_sim_faulty_line SOURCES ${CMAKE_CURRENT_LIST_DIR}/faulty_line.cpp
            PUBLIC_DEPS qvn_sim_pty Threads::Threads)
