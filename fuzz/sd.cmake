# Service discovery datagram reader, with every accepted datagram written back
# and read again.
qvn_fuzz(fuzz_sd_datagram SOURCES ${CMAKE_CURRENT_LIST_DIR}/sd_datagram_fuzz.cpp
         LIBS qvn_service_discovery)
