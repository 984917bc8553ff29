qvn_bench(bench_pager_transfer SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/pager_transfer.cpp
          LIBS qvn_pager_link qvn_sim_central_unit qvn_sim_pty qvn_sim_recording_listener)
