qvn_bench(bench_queue SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/queue.cpp LIBS qvn_queue_threads)
