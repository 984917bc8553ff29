# A simulated paging central unit speaking TRV on the device side of a serial
# line, scripted by the pager engine tests and driven by tools/trv-cu-sim.
qvn_library(qvn_sim_central_unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/central_unit.cpp
            PUBLIC_DEPS qvn_pager_link qvn_sim_pty Threads::Threads)
