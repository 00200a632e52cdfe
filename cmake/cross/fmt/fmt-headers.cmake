# Where fmt-config.cmake and fmt-config-version.cmake find fmt's headers.
if(NOT KESP_CROSS_FMT_HEADERS)
  set(KESP_CROSS_FMT_HEADERS /usr/include/fmt)
endif()
