# XML document parse and the node walkers and readers over the parsed tree.
qvn_fuzz(fuzz_xml SOURCES ${CMAKE_CURRENT_LIST_DIR}/xml_fuzz.cpp LIBS qvn_common)
