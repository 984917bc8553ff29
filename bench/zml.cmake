qvn_bench(bench_zml SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/zml.cpp LIBS qvn_zml_data)
