qvn_bench(bench_trv SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/trv.cpp LIBS qvn_pager_link)
