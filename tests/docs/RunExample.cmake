# Runs a compiled example of the documentation; where the page shows what it prints
# (EXPECTED names that file), its standard output must be exactly that.
# Usage: cmake -DPROGRAM=<example> [-DEXPECTED=<file>] -P RunExample.cmake
execute_process(COMMAND "${PROGRAM}" RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "${PROGRAM} ended with ${status}:\n${output}${errors}")
endif()
if(EXPECTED)
    file(READ "${EXPECTED}" expected)
    if(NOT output STREQUAL expected)
        message(FATAL_ERROR "${PROGRAM} printed\n${output}\nwhere its page shows\n${expected}")
    endif()
endif()
