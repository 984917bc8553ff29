# The soak of hostile schedules: a schedule drawn from a seed, the world that
# runs it against the real programs (the simulators on faulty lines, the
# management service sending the work), and the invariants judged from what
# the service and the simulators saw. tools/soak.sh runs it.
qvn_library(qvn_sim_soak SOURCES ${CMAKE_CURRENT_LIST_DIR}/soak_schedule.cpp
            ${CMAKE_CURRENT_LIST_DIR}/soak_world.cpp ${CMAKE_CURRENT_LIST_DIR}/soak_check.cpp
            PUBLIC_DEPS qvn_sim_qvs qvn_sim_central_unit qvn_sim_handset qvn_sim_faulty_line
            qvn_sim_harness qvn_zml_data qvn_platform)
