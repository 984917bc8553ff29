qvn_bench(bench_circular_buffer SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/circular_buffer.cpp
          LIBS qvn_common)
