qvn_bench(bench_intel_hex SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/intel_hex.cpp
          LIBS qvn_handset_link qvn_pager_link)
