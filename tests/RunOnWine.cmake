# The Windows program under Wine, in a Wine prefix of its own.
#
#   cmake -DWINE=<wine> -DPREFIX=<dir> -DSTEP=prefix -P RunOnWine.cmake
#       makes the prefix, once: later runs find it made and return at once.
#   cmake -DWINE=<wine> -DPREFIX=<dir> -DSTEP=program -DPROGRAM=<exe> -DGOLDEN=<file>
#         -DPROMPT=<text> -P RunOnWine.cmake
#       runs the program in a French locale with standard input not a terminal and checks
#       its standard output: the golden transcript with every line ended by CR LF, then
#       exactly what a French command processor's "pause" writes, PROMPT and one space;
#       and exit status 0.
cmake_minimum_required(VERSION 3.25)

set(required_variables WINE PREFIX STEP)
if(STEP STREQUAL "program")
    list(APPEND required_variables PROGRAM GOLDEN PROMPT)
endif()
foreach(required IN LISTS required_variables)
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

# The program's users see a French console. Wine takes its language from LC_ALL even when
# the C library has no such locale, so no locale needs to be installed for it.
set(ENV{LC_ALL} "fr_FR.UTF-8")

# With standard input at its end, cmd's "pause" writes its prompt and a space, then returns
# without ending the line.
file(READ "${GOLDEN}" golden)
string(REPLACE "\n" "\r\n" golden_crlf "${golden}")
file(WRITE "${work}/transcript-crlf.txt" "${golden_crlf}")
file(WRITE "${work}/expected.txt" "${golden_crlf}${PROMPT} ")

run_on_wine("${work}/actual.txt" "${PROGRAM}")
set(failures "")
if(NOT status STREQUAL "0")
    string(APPEND failures "exit status was '${status}', not 0\n")
endif()
execute_process(
    COMMAND "${CMAKE_COMMAND}" -E compare_files "${work}/expected.txt" "${work}/actual.txt"
    RESULT_VARIABLE differs)
if(differs)
    file(SIZE "${work}/transcript-crlf.txt" transcript_size)
    file(READ "${work}/actual.txt" after OFFSET ${transcript_size} HEX)
    string(APPEND failures "standard output (${work}/actual.txt) is not ${GOLDEN} with CR LF line "
        "ends followed by '${PROMPT} ' (${work}/expected.txt); what comes after the transcript's "
        "length, in hexadecimal: '${after}'\n")
endif()
if(failures)
    message(FATAL_ERROR "${failures}standard error:\n${err}")
endif()
