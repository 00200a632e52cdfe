# Tests of what leaves the build: the export list of the shared library and
# a consumer built against the installed tree.  They run no network code.
add_test(NAME install.exports
  COMMAND bash ${PROJECT_SOURCE_DIR}/tests/install/check_exports.sh
          $<TARGET_FILE:kesp_receiver>)
add_test(NAME install.consumer
  COMMAND bash ${PROJECT_SOURCE_DIR}/tests/install/check_install.sh
          ${PROJECT_BINARY_DIR} ${PROJECT_SOURCE_DIR}/tests/install/consumer
          ${CMAKE_COMMAND} ${CMAKE_CXX_COMPILER} "${KESP_RECEIVER_SANITIZE}")
set_tests_properties(install.consumer PROPERTIES TIMEOUT 300)
