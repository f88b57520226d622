# Cross-builds a 32-bit Windows console program with Debian's mingw-w64 (g++-mingw-w64-i686).
# The result runs on a bare Windows: libstdc++, libgcc and the thread runtime are linked in.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(CMAKE_C_COMPILER i686-w64-mingw32-gcc)
set(CMAKE_CXX_COMPILER i686-w64-mingw32-g++)
set(CMAKE_RC_COMPILER i686-w64-mingw32-windres)

# Headers and libraries come from the MinGW sysroot only, never from the host.
set(CMAKE_FIND_ROOT_PATH /usr/i686-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Boost is used header-only, and its headers are the same on every platform, so the cross
# build borrows the host's. It sees them through a directory that holds nothing else:
# pointing the cross compiler at the host's /usr/include would let a Linux header stand in
# for a MinGW one.
set(REGISTRY_HOST_BOOST_HEADERS "/usr/include/boost" CACHE PATH
    "The host's Boost headers, lent to the cross build")
set(registry_boost_only "${CMAKE_BINARY_DIR}/boost-headers-only")
if(NOT EXISTS "${registry_boost_only}/boost")
    file(MAKE_DIRECTORY "${registry_boost_only}")
    file(CREATE_LINK "${REGISTRY_HOST_BOOST_HEADERS}" "${registry_boost_only}/boost" SYMBOLIC)
endif()
set(Boost_INCLUDE_DIR "${registry_boost_only}" CACHE PATH "Boost's headers, for the cross build")
set(Boost_NO_BOOST_CMAKE ON)
list(APPEND CMAKE_FIND_ROOT_PATH "${registry_boost_only}")
