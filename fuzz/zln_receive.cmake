# ZLN receiving (a stream of datagrams into one receive object), the message
# document checks and the ZDR answer readers.
qvn_fuzz(fuzz_zln_receive SOURCES ${CMAKE_CURRENT_LIST_DIR}/zln_receive_fuzz.cpp LIBS qvn_zlb_util)
qvn_fuzz(fuzz_zfw_msgdoc SOURCES ${CMAKE_CURRENT_LIST_DIR}/zfw_msgdoc_fuzz.cpp LIBS qvn_zlb_util)
