# The version of the headers fmt-config.cmake offers, read from core.h
# (FMT_VERSION is major * 10000 + minor * 100 + patch).  As with fmt's own
# package, a request is met by the same major version, no older than asked.
include(${CMAKE_CURRENT_LIST_DIR}/fmt-headers.cmake)

set(PACKAGE_VERSION_COMPATIBLE FALSE)
set(PACKAGE_VERSION_EXACT FALSE)
set(PACKAGE_VERSION 0)
if(NOT EXISTS ${KESP_CROSS_FMT_HEADERS}/core.h)
  set(PACKAGE_VERSION_UNSUITABLE TRUE)
  return()
endif()
file(STRINGS ${KESP_CROSS_FMT_HEADERS}/core.h _kesp_fmt_line
     REGEX "^#define FMT_VERSION [0-9]+$" LIMIT_COUNT 1)
string(REGEX REPLACE "^#define FMT_VERSION " "" _kesp_fmt_number "${_kesp_fmt_line}")
math(EXPR _kesp_fmt_major "${_kesp_fmt_number} / 10000")
math(EXPR _kesp_fmt_minor "${_kesp_fmt_number} / 100 % 100")
math(EXPR _kesp_fmt_patch "${_kesp_fmt_number} % 100")
set(PACKAGE_VERSION ${_kesp_fmt_major}.${_kesp_fmt_minor}.${_kesp_fmt_patch})

if(NOT PACKAGE_FIND_VERSION)
  set(PACKAGE_VERSION_COMPATIBLE TRUE)
elseif(PACKAGE_VERSION VERSION_GREATER_EQUAL PACKAGE_FIND_VERSION AND
       _kesp_fmt_major EQUAL PACKAGE_FIND_VERSION_MAJOR)
  set(PACKAGE_VERSION_COMPATIBLE TRUE)
  if(PACKAGE_VERSION VERSION_EQUAL PACKAGE_FIND_VERSION)
    set(PACKAGE_VERSION_EXACT TRUE)
  endif()
endif()
unset(_kesp_fmt_line)
unset(_kesp_fmt_number)
unset(_kesp_fmt_major)
unset(_kesp_fmt_minor)
unset(_kesp_fmt_patch)
