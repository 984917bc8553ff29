qvn_bench(bench_zln_receive SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/zln_receive.cpp LIBS qvn_zlb_util)
