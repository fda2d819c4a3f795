# Under CI=true the Python tests must have run under every required version.
message(STATUS "CPython versions tested: ${FOUND}")
if("$ENV{CI}" STREQUAL "true")
  foreach(v IN LISTS REQUIRED)
    if(NOT v IN_LIST FOUND)
      message(FATAL_ERROR "CPython ${v} was not found; the module must be tested under it")
    endif()
  endforeach()
endif()
