# TRV frame decoding (block decoder, stream resynchronisation, log redaction)
# and the Intel hex record parser.
qvn_fuzz(fuzz_trv_frame SOURCES ${CMAKE_CURRENT_LIST_DIR}/trv_frame_fuzz.cpp LIBS qvn_pager_link)
qvn_fuzz(fuzz_intel_hex SOURCES ${CMAKE_CURRENT_LIST_DIR}/intel_hex_fuzz.cpp LIBS qvn_pager_link)
