# The program must not report success when its standard output could not be written:
# one line on standard error and a non-zero exit status.
#
#   cmake -DPROGRAM=<exe> -DSHELL=<sh> -DOUTPUT=full|closed -P OutputFailure.cmake
#
# full: standard output is /dev/full, where every write fails with ENOSPC.
# closed: the program starts with no standard output at all.
cmake_minimum_required(VERSION 3.25)

if(OUTPUT STREQUAL "full")
    set(redirect ">/dev/full")
elseif(OUTPUT STREQUAL "closed")
    set(redirect ">&-")
else()
    message(FATAL_ERROR "OUTPUT must be full or closed, not '${OUTPUT}'")
endif()

execute_process(
    COMMAND "${SHELL}" -c "exec \"$0\" ${redirect}" "${PROGRAM}"
    INPUT_FILE /dev/null
    ERROR_VARIABLE err
    RESULT_VARIABLE status)

if(status STREQUAL "0" OR NOT status MATCHES "^[0-9]+$")
    message(FATAL_ERROR "exit status was '${status}': the failed output was reported as success")
endif()
if(NOT err MATCHES "^[^\n]+\n$")
    message(FATAL_ERROR "standard error should hold exactly one line, not:\n${err}")
endif()
