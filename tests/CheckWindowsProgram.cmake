# The Windows program is a 32-bit console executable that needs no DLL a bare Windows lacks.
#
#   cmake -DPROGRAM=<exe> -DFILE_COMMAND=<file> -DOBJDUMP=<objdump> -P CheckWindowsProgram.cmake
cmake_minimum_required(VERSION 3.25)

set(system_dlls KERNEL32.dll msvcrt.dll)

execute_process(COMMAND "${FILE_COMMAND}" -b "${PROGRAM}" OUTPUT_VARIABLE kind RESULT_VARIABLE status)
if(NOT status STREQUAL "0" OR NOT kind MATCHES "^PE32 executable \\(console\\) Intel 80386")
    message(FATAL_ERROR "${PROGRAM} is not a 32-bit console executable: ${kind}")
endif()

execute_process(COMMAND "${OBJDUMP}" -p "${PROGRAM}" OUTPUT_VARIABLE headers RESULT_VARIABLE status)
if(NOT status STREQUAL "0")
    message(FATAL_ERROR "${OBJDUMP} cannot read ${PROGRAM}")
endif()
string(REGEX MATCHALL "DLL Name: [^\r\n]+" imports "${headers}")
if(NOT imports)
    message(FATAL_ERROR "no imported DLL found in ${PROGRAM}: the check itself is broken")
endif()
foreach(import IN LISTS imports)
    string(REPLACE "DLL Name: " "" dll "${import}")
    if(NOT dll IN_LIST system_dlls)
        message(FATAL_ERROR "${PROGRAM} needs ${dll}, which a bare Windows does not have")
    endif()
endforeach()
