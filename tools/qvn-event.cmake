# qvn-event: set, reset or wait for a named event shared between processes.
add_executable(qvn-event ${CMAKE_CURRENT_LIST_DIR}/qvn-event.cpp)
qvn_target_defaults(qvn-event)
target_link_libraries(qvn-event PRIVATE qvn_platform)
include(QvnInstall)
qvn_install_tool(qvn-event)
