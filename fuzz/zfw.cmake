# Address texts (parse, compose, parse again) and the ZFW request and response
# readers followed by their writers.
qvn_fuzz(fuzz_zfw_address SOURCES ${CMAKE_CURRENT_LIST_DIR}/zfw_address_fuzz.cpp LIBS qvn_zlb_util)
qvn_fuzz(fuzz_zfw_request SOURCES ${CMAKE_CURRENT_LIST_DIR}/zfw_request_fuzz.cpp LIBS qvn_zlb_util)
qvn_fuzz(fuzz_zfw_response SOURCES ${CMAKE_CURRENT_LIST_DIR}/zfw_response_fuzz.cpp LIBS qvn_zlb_util)
