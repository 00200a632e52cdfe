# Read right after project() in a cross build, through
# -DCMAKE_PROJECT_kesp_receiver_INCLUDE=<this file> (scripts/cross-test
# passes it).  Once the top-level directory is processed, it fits the test
# list to a build whose programs run only under the emulator:
#   cross.target_library  checks the cross-built library's machine, byte
#                         order, soname and exports;
#   install.exports       is disabled: cross.target_library runs the same
#                         check without its libfmt requirement (fmt is
#                         compiled in here);
#   install.consumer      is disabled: it runs the consumer it builds
#                         directly, which the build machine cannot.
# KESP_CROSS_ELF_MACHINE is the machine as readelf names it (AArch64),
# KESP_CROSS_ELF_ENDIAN its byte order (little or big).
set(KESP_CROSS_CMAKE_DIR ${CMAKE_CURRENT_LIST_DIR})
if(NOT KESP_CROSS_ELF_MACHINE)
  set(KESP_CROSS_ELF_MACHINE AArch64)
endif()
if(NOT KESP_CROSS_ELF_ENDIAN)
  set(KESP_CROSS_ELF_ENDIAN little)
endif()

function(kesp_cross_fit_tests)
  if(NOT KESP_RECEIVER_BUILD_TESTS)
    return()
  endif()
  add_test(NAME cross.target_library
           COMMAND bash ${KESP_CROSS_CMAKE_DIR}/check_target_library.sh
                   $<TARGET_FILE:kesp_receiver> ${KESP_CROSS_ELF_MACHINE}
                   ${KESP_CROSS_ELF_ENDIAN})
  foreach(test install.exports install.consumer)
    if(TEST ${test})
      set_tests_properties(${test} PROPERTIES DISABLED TRUE)
    endif()
  endforeach()
endfunction()

cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL kesp_cross_fit_tests)
