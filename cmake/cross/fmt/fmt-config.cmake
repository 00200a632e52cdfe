# fmt for a target that has no fmt library of its own: header-only, from the
# build machine's fmt headers, which are the same on every architecture.
# Point fmt_DIR here.  KESP_CROSS_FMT_HEADERS names the headers' directory
# (default /usr/include/fmt).  The target fmt::fmt compiles the formatting
# code into whatever uses it, so nothing built needs libfmt at run time.
include(${CMAKE_CURRENT_LIST_DIR}/fmt-headers.cmake)

if(NOT TARGET fmt::fmt)
  # An include directory holding fmt/ alone: the build machine's other
  # headers, its C library's among them, must stay out of the target's path.
  set(_kesp_fmt_include ${CMAKE_BINARY_DIR}/cross-fmt/include)
  file(MAKE_DIRECTORY ${_kesp_fmt_include})
  file(CREATE_LINK ${KESP_CROSS_FMT_HEADERS} ${_kesp_fmt_include}/fmt SYMBOLIC)
  add_library(fmt::fmt INTERFACE IMPORTED)
  set_target_properties(fmt::fmt PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES ${_kesp_fmt_include}
    INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY=1)
  unset(_kesp_fmt_include)
endif()
if(NOT TARGET fmt::fmt-header-only)
  add_library(fmt::fmt-header-only INTERFACE IMPORTED)
  set_target_properties(fmt::fmt-header-only PROPERTIES INTERFACE_LINK_LIBRARIES fmt::fmt)
endif()
