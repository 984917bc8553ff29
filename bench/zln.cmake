qvn_bench(bench_zln SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/zln.cpp LIBS qvn_zlb_util)
