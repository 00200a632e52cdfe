# The export list of libkesp_receiver.so.1, its installation and its
# packages.  `cmake --install BUILD --prefix DIR` gives
#
#   DIR/lib/libkesp_receiver.so.1 (and the .so link)
#   DIR/include/kesp_receiver/kesp_receiver.h
#   DIR/lib/pkgconfig/kesp_receiver.pc
#   DIR/lib/cmake/kesp_receiver/  find_package(kesp_receiver CONFIG),
#                                 target kesp_receiver::kesp_receiver
#
# and, with KESP_RECEIVER_INSTALL_KESP, the kesp logging stand-in
# (libkesp.so.1, kesp/qelto_log.h, target kesp::kesp).  Every installed path
# is relative to DIR, so the tree can be moved after installation; this
# relies on the install directories being relative, as GNUInstallDirs makes
# them by default.
include(CMakePackageConfigHelpers)

# Hidden visibility leaves the standard library's template instantiations
# exported all the same; the version script keeps only the class.
set(KESP_RECEIVER_VERSION_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/kesp_receiver.map)
target_link_options(kesp_receiver PRIVATE
  "LINKER:--version-script=${KESP_RECEIVER_VERSION_SCRIPT}")
set_property(TARGET kesp_receiver APPEND PROPERTY LINK_DEPENDS ${KESP_RECEIVER_VERSION_SCRIPT})

set(KESP_RECEIVER_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/kesp_receiver)

if(KESP_RECEIVER_INSTALL_KESP)
  # The stand-in lies beside the library, which finds it through its runpath,
  # both when a consumer is linked and when it runs.
  set_target_properties(kesp_receiver PROPERTIES INSTALL_RPATH "$ORIGIN")
  install(TARGETS kesp EXPORT kesp-targets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  install(FILES ${PROJECT_SOURCE_DIR}/platform/kesp/include/kesp/qelto_log.h
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kesp)
  install(EXPORT kesp-targets NAMESPACE kesp:: DESTINATION ${KESP_RECEIVER_CMAKE_DIR})
else()
  # The platform provides libkesp.so.1 where the library is installed.  An
  # exported target may not name a target that is not installed, so the
  # library links the stand-in by its file instead, which records nothing
  # of it in the package.
  get_target_property(KESP_RECEIVER_LINKED kesp_receiver LINK_LIBRARIES)
  list(TRANSFORM KESP_RECEIVER_LINKED REPLACE "^kesp$" "$<TARGET_LINKER_FILE:kesp>")
  set_property(TARGET kesp_receiver PROPERTY LINK_LIBRARIES "${KESP_RECEIVER_LINKED}")
  add_dependencies(kesp_receiver kesp)
endif()

install(TARGETS kesp_receiver EXPORT kesp_receiver-targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/kesp_receiver/kesp_receiver.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kesp_receiver)
install(EXPORT kesp_receiver-targets NAMESPACE kesp_receiver::
  DESTINATION ${KESP_RECEIVER_CMAKE_DIR})

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/kesp_receiver-config.cmake.in
  ${PROJECT_BINARY_DIR}/kesp_receiver-config.cmake
  INSTALL_DESTINATION ${KESP_RECEIVER_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/kesp_receiver-config-version.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/kesp_receiver-config.cmake
  ${PROJECT_BINARY_DIR}/kesp_receiver-config-version.cmake
  DESTINATION ${KESP_RECEIVER_CMAKE_DIR})

# pkg-config finds the prefix from where the .pc file lies.
file(RELATIVE_PATH KESP_RECEIVER_PC_PREFIX
  /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" KESP_RECEIVER_PC_PREFIX "${KESP_RECEIVER_PC_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/kesp_receiver.pc.in
  ${PROJECT_BINARY_DIR}/kesp_receiver.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/kesp_receiver.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})
