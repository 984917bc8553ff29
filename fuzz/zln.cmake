# ZLN frame parser and body decipher.
qvn_fuzz(fuzz_zln_parse SOURCES ${CMAKE_CURRENT_LIST_DIR}/zln_parse_fuzz.cpp LIBS qvn_zlb_util)
qvn_fuzz(fuzz_zln_decrypt SOURCES ${CMAKE_CURRENT_LIST_DIR}/zln_decrypt_fuzz.cpp LIBS qvn_zlb_util)
