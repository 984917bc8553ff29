# The harness pieces that are headers alone: temporary folders, child
# processes and /proc readings, the event log and hex texts of the recording
# listeners; and, each with the code it drives, the echo application, the
# recording listeners of the pager and the handset engine, and hostile
# answers to the handset engine's keep-alive, stepped on a stopped clock.
qvn_headers(qvn_sim_harness SOURCES ${CMAKE_CURRENT_LIST_DIR}/temp_dir.h
            ${CMAKE_CURRENT_LIST_DIR}/process.h ${CMAKE_CURRENT_LIST_DIR}/proc.h
            ${CMAKE_CURRENT_LIST_DIR}/thread_cost.h ${CMAKE_CURRENT_LIST_DIR}/event_log.h
            ${CMAKE_CURRENT_LIST_DIR}/hex_bytes.h PUBLIC_DEPS Threads::Threads)
qvn_headers(qvn_sim_echo_app SOURCES ${CMAKE_CURRENT_LIST_DIR}/echo_app.h
            PUBLIC_DEPS qvn_framework)
qvn_headers(qvn_sim_recording_listener SOURCES ${CMAKE_CURRENT_LIST_DIR}/recording_listener.h
            PUBLIC_DEPS qvn_pager_link qvn_sim_harness)
qvn_headers(qvn_sim_handset_recording_listener
            SOURCES ${CMAKE_CURRENT_LIST_DIR}/handset_recording_listener.h
            PUBLIC_DEPS qvn_handset_link qvn_sim_harness)
qvn_headers(qvn_sim_handset_id_answers SOURCES ${CMAKE_CURRENT_LIST_DIR}/handset_id_answers.h
            PUBLIC_DEPS qvn_handset_link qvn_platform)
