# Compiles one snippet as a consumer of the cache would, and checks what the compiler says.
#   cmake -DCOMPILER=<c++> -DSOURCE=<snippet> -DFAULT=<0|1> [-DEXPECTED=<message>]
#         [-DSTANDARD=17] [-DDEFINES=<name[=value]>...] [-DINCLUDES=<dir>...]
#         [-DOWN_INCLUDES=<dir>...] [-DIMPLICIT_INCLUDES=<dir>...] [-DOPTIONS=<flag>...]
#         -P CheckCompileError.cmake
# FAULT=1: the compile fails with exactly one error, and that error carries EXPECTED: the
# user sees the requirement's own message, not a cascade from inside the containers.
# FAULT=0: the same snippet with the requirement met compiles without a single diagnostic,
# so the message above came from that requirement and not from a snippet broken otherwise.
#
# INCLUDES are the consumer's include directories. Those of OWN_INCLUDES (the cache's own
# headers) are searched with -I, as a parent that adds this project sees them, so that our
# warnings count; the others (Boost, liburcu) with -isystem, as imported targets are; the
# compiler's implicit ones not at all, since naming them would reorder its search path.
cmake_minimum_required(VERSION 3.25)

foreach(required COMPILER SOURCE FAULT)
    if(NOT DEFINED ${required})
        message(FATAL_ERROR "CheckCompileError.cmake needs -D${required}=...")
    endif()
endforeach()
if(FAULT AND NOT DEFINED EXPECTED)
    message(FATAL_ERROR "CheckCompileError.cmake needs -DEXPECTED=... with -DFAULT=1")
endif()
if(NOT DEFINED STANDARD)
    set(STANDARD 17)
endif()

set(flags -std=c++${STANDARD} -fsyntax-only -Wall -Wextra -Wpedantic -fdiagnostics-color=never)
list(REMOVE_DUPLICATES INCLUDES)
foreach(dir IN LISTS INCLUDES)
    if(dir IN_LIST IMPLICIT_INCLUDES)
        continue()
    elseif(dir IN_LIST OWN_INCLUDES)
        list(APPEND flags "-I${dir}")
    else()
        list(APPEND flags -isystem "${dir}")
    endif()
endforeach()
list(REMOVE_ITEM DEFINES "")
foreach(definition IN LISTS DEFINES)
    list(APPEND flags "-D${definition}")
endforeach()
list(APPEND flags ${OPTIONS} "-DWITH_FAULT=${FAULT}" "${SOURCE}")

execute_process(COMMAND "${COMPILER}" ${flags}
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
list(JOIN flags " " shown)
set(report "${COMPILER} ${shown}\nexited with ${result}; it said:\n${output}")

if(NOT FAULT)
    if(NOT result EQUAL 0 OR NOT output STREQUAL "")
        message(FATAL_ERROR "The snippet with the requirement met must compile cleanly.\n${report}")
    endif()
    return()
endif()

if(result EQUAL 0)
    message(FATAL_ERROR "The snippet compiled, though it breaks the requirement.\n${report}")
endif()
# Line by line, with the characters that CMake's lists would read as structure (the ';' of a
# message, the '[' of "[with Key = ...]", a quoted line's closing backslash) stood in for.
string(ASCII 1 semicolon)
string(ASCII 2 open)
string(ASCII 3 close)
string(ASCII 4 backslash)
set(text "${output}\n${EXPECTED}")
string(REPLACE "\\" "${backslash}" text "${text}")
string(REPLACE ";" "${semicolon}" text "${text}")
string(REPLACE "[" "${open}" text "${text}")
string(REPLACE "]" "${close}" text "${text}")
string(REPLACE "\n" ";" lines "${text}")
list(POP_BACK lines expected)
# A diagnostic's first line starts at the margin, with its place or the tool's name; the
# lines that quote the source are indented. "fatal error:" counts as an error too.
set(errors "")
foreach(line IN LISTS lines)
    if(line MATCHES "^[^ ].*: (fatal )?error: ")
        list(APPEND errors "${line}")
    endif()
endforeach()
list(LENGTH errors count)
if(NOT count EQUAL 1)
    message(FATAL_ERROR "Expected exactly one error, got ${count}.\n${report}")
endif()
string(FIND "${errors}" "${expected}" at)
if(at EQUAL -1)
    message(FATAL_ERROR "The one error is not the requirement's message:\n  ${EXPECTED}\n${report}")
endif()
