# qvn-reg: read and change the settings store from the command line.
add_executable(qvn-reg ${CMAKE_CURRENT_LIST_DIR}/qvn-reg.cpp)
qvn_target_defaults(qvn-reg)
target_link_libraries(qvn-reg PRIVATE qvn_platform)
include(QvnInstall)
qvn_install_tool(qvn-reg)
