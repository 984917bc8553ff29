# ZML envelope reader, element readers and the text sniffers.
qvn_fuzz(fuzz_zml_envelope SOURCES ${CMAKE_CURRENT_LIST_DIR}/zml_envelope_fuzz.cpp LIBS qvn_zml_data)
qvn_fuzz(fuzz_zml_sniff SOURCES ${CMAKE_CURRENT_LIST_DIR}/zml_sniff_fuzz.cpp LIBS qvn_zml_data)
