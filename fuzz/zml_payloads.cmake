# Each payload class's constructor from received text, with the accepted
# payload written back and read again.
set(_qvn_zml_payloads
    key_value_request key_value_response file_download_request login generic
    app_status_request app_status_response app_status_log)
set(_qvn_payload_number 0)
foreach(_payload IN LISTS _qvn_zml_payloads)
  math(EXPR _qvn_payload_number "${_qvn_payload_number} + 1")
  qvn_fuzz(fuzz_zml_${_payload} SOURCES ${CMAKE_CURRENT_LIST_DIR}/zml_payloads_fuzz.cpp
           LIBS qvn_zml_data)
  target_compile_definitions(fuzz_zml_${_payload} PRIVATE QVN_PAYLOAD=${_qvn_payload_number})
endforeach()
# The payloads that only one program sends, in that program's application library.
qvn_fuzz(fuzz_zml_generic_status_info SOURCES ${CMAKE_CURRENT_LIST_DIR}/zml_payloads_fuzz.cpp
         LIBS qvn_pager_app)
target_compile_definitions(fuzz_zml_generic_status_info PRIVATE QVN_PAYLOAD=9)
qvn_fuzz(fuzz_zml_file_download_response SOURCES ${CMAKE_CURRENT_LIST_DIR}/zml_payloads_fuzz.cpp
         LIBS qvn_handset_app)
target_compile_definitions(fuzz_zml_file_download_response PRIVATE QVN_PAYLOAD=10)
