# The Windows program under Wine, in a Wine prefix of its own.
#
#   cmake -DWINE=<wine> -DPREFIX=<dir> -DSTEP=prefix -P RunOnWine.cmake
#       makes the prefix, once: later runs find it made and return at once.
#   cmake -DWINE=<wine> -DPREFIX=<dir> -DSTEP=program -DPROGRAM=<exe> -DGOLDEN=<file>
#         -P RunOnWine.cmake
#       runs the program with standard input not a terminal and checks its standard output:
#       the golden transcript with every line ended by CR LF, then only what the command
#       processor's own "pause" writes; and exit status 0.
cmake_minimum_required(VERSION 3.25)

foreach(required WINE PREFIX STEP)
    if(NOT DEFINED ${required})
        message(FATAL_ERROR "RunOnWine.cmake needs -D${required}=...")
    endif()
endforeach()

set(ENV{WINEPREFIX} "${PREFIX}")
set(ENV{WINEDEBUG} "-all")
# No prompts to install Mono or Gecko, which this program never needs.
set(ENV{WINEDLLOVERRIDES} "mscoree,mshtml=")
unset(ENV{DISPLAY})

# CMake drops the CR of CR LF when it reads text into a variable, so what is compared
# byte for byte goes through files.
set(work "${CMAKE_CURRENT_BINARY_DIR}/windows-run")
file(MAKE_DIRECTORY "${work}")

# run_on_wine(<output file> <arguments>...): sets `status` and `err`.
function(run_on_wine output)
    execute_process(COMMAND "${WINE}" ${ARGN}
        INPUT_FILE /dev/null
        OUTPUT_FILE "${output}"
        ERROR_VARIABLE err
        RESULT_VARIABLE status)
    set(err "${err}" PARENT_SCOPE)
    set(status "${status}" PARENT_SCOPE)
endfunction()

if(STEP STREQUAL "prefix")
    if(EXISTS "${PREFIX}/system.reg")
        return()
    endif()
    run_on_wine("${work}/wineboot.txt" wineboot --init)
    if(NOT status STREQUAL "0" OR NOT EXISTS "${PREFIX}/system.reg")
        message(FATAL_ERROR "wineboot could not make ${PREFIX} (status '${status}'):\n${err}")
    endif()
    return()
endif()

if(NOT STEP STREQUAL "program")
    message(FATAL_ERROR "unknown STEP '${STEP}'")
endif()

# What this Wine's command processor writes for "pause" on its own, in this prefix.
run_on_wine("${work}/pause.txt" cmd /c pause)
file(SIZE "${work}/pause.txt" pause_size)
if(NOT status STREQUAL "0" OR pause_size EQUAL 0)
    message(FATAL_ERROR "cmd /c pause did not run under Wine (status '${status}'):\n${err}")
endif()

file(READ "${GOLDEN}" golden)
string(REPLACE "\n" "\r\n" golden_crlf "${golden}")
file(WRITE "${work}/transcript-crlf.txt" "${golden_crlf}")
execute_process(
    COMMAND "${CMAKE_COMMAND}" -E cat "${work}/transcript-crlf.txt" "${work}/pause.txt"
    OUTPUT_FILE "${work}/expected.txt")

run_on_wine("${work}/actual.txt" "${PROGRAM}")
set(failures "")
if(NOT status STREQUAL "0")
    string(APPEND failures "exit status was '${status}', not 0\n")
endif()
execute_process(
    COMMAND "${CMAKE_COMMAND}" -E compare_files "${work}/expected.txt" "${work}/actual.txt"
    RESULT_VARIABLE differs)
if(differs)
    string(APPEND failures "standard output (${work}/actual.txt) is not ${GOLDEN} with CR LF line "
        "ends followed by what the pause writes (${work}/expected.txt)\n")
endif()
if(failures)
    message(FATAL_ERROR "${failures}standard error:\n${err}")
endif()
