# Builds each wall probe of tests/walls and checks its verdict (cmake -P; see CMakeLists.txt).
#   -DBUILD_DIR=the build folder  -DCASES=target|seen or walled|header;...
unset(ENV{MAKEFLAGS})  # a build of its own, not a part of one that may have started ctest
set(failed 0)
foreach(case IN LISTS CASES)
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 target)
  list(GET fields 1 expect)
  list(GET fields 2 header)
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target ${target}
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  string(FIND "${output}" "${header}: No such file or directory" missing)
  if(expect STREQUAL "seen" AND result EQUAL 0)
    message(STATUS "seen as meant: ${header} (${target})")
  elseif(expect STREQUAL "walled" AND NOT result EQUAL 0 AND NOT missing EQUAL -1)
    message(STATUS "walled as meant: ${header} (${target})")
  else()
    message("${target}: ${header} should be ${expect}; the build said:\n${output}")
    math(EXPR failed "${failed} + 1")
  endif()
endforeach()
if(failed)
  message(FATAL_ERROR "${failed} wall probes did not hold")
endif()
