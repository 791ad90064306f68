# Fails when one of PROGRAMS (separated by "|") loads a Qt library: the command-line programs run
# on machines without the desktop toolkit. Run as `cmake -DPROGRAMS=a|b -P check_no_toolkit.cmake`.
string(REPLACE "|" ";" programs "${PROGRAMS}")
if(NOT programs)
  message(FATAL_ERROR "no programs to check")
endif()
foreach(program IN LISTS programs)
  execute_process(COMMAND ldd ${program} OUTPUT_VARIABLE libraries ERROR_VARIABLE error
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "ldd ${program} failed: ${error}")
  endif()
  string(REGEX MATCHALL "[^\n]*libQt[^\n]*" qt "${libraries}")
  if(qt)
    message(FATAL_ERROR "${program} loads Qt:\n${qt}")
  endif()
  message(STATUS "${program}: no Qt library")
endforeach()
