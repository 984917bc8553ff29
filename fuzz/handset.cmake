# The handset's Intel hex reader with its records placed at their addresses,
# and the handset engine's line handling fed arbitrary received bytes.
qvn_fuzz(fuzz_handset_intel_hex SOURCES ${CMAKE_CURRENT_LIST_DIR}/handset_intel_hex_fuzz.cpp
         LIBS qvn_handset_link)
qvn_fuzz(fuzz_handset_lines SOURCES ${CMAKE_CURRENT_LIST_DIR}/handset_lines_fuzz.cpp
         LIBS qvn_handset_link)
