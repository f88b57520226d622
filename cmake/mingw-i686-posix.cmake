# Cross-builds for 32-bit Windows as mingw-i686.cmake does, with the compilers of the POSIX
# thread model (Debian's g++-mingw-w64-i686 ships both): with the default win32 model,
# GCC 12's libstdc++ has no std::thread, std::mutex or std::condition_variable, which the
# thread-safe cache's tests need. Linked -static, winpthreads included, so that a test needs
# no DLL. The program itself is built by the default compilers (preset mingw-i686).
include("${CMAKE_CURRENT_LIST_DIR}/mingw-i686.cmake")

set(CMAKE_C_COMPILER i686-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER i686-w64-mingw32-g++-posix)
