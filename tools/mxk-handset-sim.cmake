# mxk-handset-sim: a simulated handset on a pseudo-terminal linked as COM<n>.
add_executable(mxk-handset-sim ${CMAKE_CURRENT_LIST_DIR}/mxk-handset-sim.cpp)
qvn_target_defaults(mxk-handset-sim)
target_link_libraries(mxk-handset-sim PRIVATE qvn_sim_handset Threads::Threads)
