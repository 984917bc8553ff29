# A simulated management service on UDP 127.0.0.1 speaking ZLN, ZFW and ZML to
# a program; driven by the end-to-end tests and by tools/qvs-sim.
qvn_library(qvn_sim_qvs SOURCES ${CMAKE_CURRENT_LIST_DIR}/qvs.cpp ${CMAKE_CURRENT_LIST_DIR}/qvs_script.cpp
            ${CMAKE_CURRENT_LIST_DIR}/qvs_exchange.cpp ${CMAKE_CURRENT_LIST_DIR}/zln_endpoint.cpp
            PUBLIC_DEPS qvn_zlb_util qvn_zml_data qvn_platform Threads::Threads)
