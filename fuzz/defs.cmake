# Parameter definition files: the .def parser, and value decoding (with the
# re-encoding of what was decoded) of a parameter over an arbitrary image.
qvn_fuzz(fuzz_def_parser SOURCES ${CMAKE_CURRENT_LIST_DIR}/def_parser_fuzz.cpp LIBS qvn_pager_link)
qvn_fuzz(fuzz_param_decode SOURCES ${CMAKE_CURRENT_LIST_DIR}/param_decode_fuzz.cpp LIBS qvn_pager_link)
