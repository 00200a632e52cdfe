# End-to-end tests of the command-line tools, and the multi-host tests.
# Every one of them runs in network namespaces of its own: the scripts
# re-execute themselves in a fresh one before any socket is opened.
if(KESP_RECEIVER_BUILD_TOOLS AND EXISTS ${PROJECT_SOURCE_DIR}/tools/CMakeLists.txt)
  set(kesp_tools $<TARGET_FILE:kesp-receive> $<TARGET_FILE:kesp-send>)

  add_test(NAME tools.cli COMMAND ${PROJECT_SOURCE_DIR}/tools/tests/cli_test.sh ${kesp_tools})
  foreach(format json text raw)
    add_test(NAME tools.roundtrip_${format}
             COMMAND ${PROJECT_SOURCE_DIR}/tools/tests/record_roundtrip_test.py ${kesp_tools}
                     ${format})
  endforeach()
  set_tests_properties(tools.cli tools.roundtrip_json tools.roundtrip_text tools.roundtrip_raw
                       PROPERTIES TIMEOUT 120)

  foreach(case two-receivers restart host-ip)
    add_test(NAME multihost.${case}
             COMMAND ${PROJECT_SOURCE_DIR}/scripts/multihost-test
                     --receive $<TARGET_FILE:kesp-receive> --send $<TARGET_FILE:kesp-send> ${case})
    set_tests_properties(multihost.${case} PROPERTIES TIMEOUT 180)
  endforeach()
endif()
