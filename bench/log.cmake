qvn_bench(bench_log SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/log.cpp LIBS qvn_loggfunc)
