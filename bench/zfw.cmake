qvn_bench(bench_zfw SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/zfw.cpp LIBS qvn_ccZlbkit)
