# Runs the demonstration program as a user would, with standard input not a terminal, and
# checks what it says: standard output byte for byte against the golden transcript, nothing
# on standard error, exit status 0.
#
#   cmake -DPROGRAM=<exe> -DGOLDEN=<file> [-DARGS=<a;b>] [-DENV=<NAME=value;...>]
#         [-DUNSET=<NAME;...>] [-DLAUNCHER=<command;args>] -P RunProgram.cmake
#
# ENV and UNSET change the program's environment only, through `cmake -E env`. LAUNCHER
# runs the program under another, such as valgrind; its own verdict is its exit status.
cmake_minimum_required(VERSION 3.25)

foreach(required PROGRAM GOLDEN)
    if(NOT DEFINED ${required})
        message(FATAL_ERROR "RunProgram.cmake needs -D${required}=...")
    endif()
endforeach()

set(command ${LAUNCHER} "${PROGRAM}" ${ARGS})
if(DEFINED ENV OR DEFINED UNSET)
    set(changes ${ENV})
    foreach(name IN LISTS UNSET)
        list(APPEND changes "--unset=${name}")
    endforeach()
    set(command "${CMAKE_COMMAND}" -E env ${changes} -- ${command})
endif()

execute_process(
    COMMAND ${command}
    INPUT_FILE /dev/null
    OUTPUT_VARIABLE out
    ERROR_VARIABLE err
    RESULT_VARIABLE status)

file(READ "${GOLDEN}" expected)
set(failures "")
if(NOT status STREQUAL "0")
    string(APPEND failures "exit status was '${status}', not 0\n")
endif()
if(NOT err STREQUAL "")
    string(APPEND failures "standard error was not empty:\n${err}\n")
endif()
if(NOT out STREQUAL expected)
    file(WRITE "${CMAKE_CURRENT_BINARY_DIR}/actual-transcript.txt" "${out}")
    string(APPEND failures
        "standard output differs from ${GOLDEN}; it is kept in "
        "${CMAKE_CURRENT_BINARY_DIR}/actual-transcript.txt\n")
endif()
if(failures)
    message(FATAL_ERROR "${failures}")
endif()
