qvn_bench(bench_qvs_exchange SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/qvs_exchange.cpp
          LIBS qvn_ccZlbkit qvn_sim_qvs qvn_sim_echo_app qvn_sim_harness)
