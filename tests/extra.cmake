# End-to-end tests of the command-line tools, and the multi-host tests.
# Every one of them runs in network namespaces of its own: the scripts
# re-execute themselves in a fresh one before any socket is opened.
if(KESP_RECEIVER_BUILD_TOOLS AND EXISTS ${PROJECT_SOURCE_DIR}/tools/CMakeLists.txt)
  set(kesp_tools $<TARGET_FILE:kesp-receive> $<TARGET_FILE:kesp-send>)

  add_test(NAME tools.cli COMMAND ${PROJECT_SOURCE_DIR}/tools/tests/cli_test.sh ${kesp_tools})
  add_test(NAME tools.send COMMAND ${PROJECT_SOURCE_DIR}/tools/tests/send_test.sh ${kesp_tools})
  add_test(NAME tools.forward
           COMMAND ${PROJECT_SOURCE_DIR}/tools/tests/forward_test.sh ${kesp_tools})
  foreach(format json text raw framed)
    add_test(NAME tools.roundtrip_${format}
             COMMAND ${PROJECT_SOURCE_DIR}/tools/tests/record_roundtrip_test.py ${kesp_tools}
                     ${format})
  endforeach()
  set_tests_properties(tools.cli tools.send tools.forward tools.roundtrip_json tools.roundtrip_text tools.roundtrip_raw
                       tools.roundtrip_framed PROPERTIES TIMEOUT 120)

  # loss and duplication: short runs (300 payloads); scripts/loss-test has
  # the long ones.
  foreach(case two-receivers restart host-ip loss duplication two-networks sliced origin)
    add_test(NAME multihost.${case}
             COMMAND ${PROJECT_SOURCE_DIR}/scripts/multihost-test
                     --receive $<TARGET_FILE:kesp-receive> --send $<TARGET_FILE:kesp-send> ${case})
    set_tests_properties(multihost.${case} PROPERTIES TIMEOUT 180)
  endforeach()
  # Forged packets against ten receivers and kesp-send: what reaches the
  # named victim stays within its bounds.
  add_test(NAME multihost.amplification
           COMMAND ${PROJECT_SOURCE_DIR}/scripts/amplification --receive $<TARGET_FILE:kesp-receive>
                   --send $<TARGET_FILE:kesp-send> --receivers 10 --check)
  set_tests_properties(multihost.amplification PROPERTIES TIMEOUT 180)
  # These take seconds where a unit test takes milliseconds: started first,
  # they run beside the many short tests instead of after them.
  set_tests_properties(tools.cli tools.send tools.forward multihost.amplification
                       multihost.two-receivers multihost.restart multihost.host-ip multihost.loss
                       multihost.duplication multihost.two-networks multihost.sliced
                       multihost.origin PROPERTIES COST 100)
  if(KESP_RECEIVER_SANITIZE)
    # Instrumented tools answer too slowly for the delivered share to mean
    # anything; there the loss runs check only that no record comes twice
    # or damaged (and the sanitizer watches the paths they drive).
    set_tests_properties(multihost.loss multihost.duplication multihost.sliced multihost.origin
                         PROPERTIES ENVIRONMENT
                         KESP_LOSS_FLOOR=0)
  endif()
endif()
