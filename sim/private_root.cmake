# Linked into a program (the benchmarks, qvn-perf), it runs the whole program
# in a private temporary folder: see private_root.cpp.
add_library(qvn_sim_private_root OBJECT ${CMAKE_CURRENT_LIST_DIR}/private_root.cpp)
qvn_target_defaults(qvn_sim_private_root)
