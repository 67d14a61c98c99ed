# 32-bit Windows: a PE32 console program for i386, built with Debian's
# g++-mingw-w64-i686.
set(MINGW_TRIPLET i686-w64-mingw32)
set(CMAKE_SYSTEM_PROCESSOR x86)
set(TOOLCHAIN_PACKAGES g++-mingw-w64-i686)
include(${CMAKE_CURRENT_LIST_DIR}/mingw.cmake)
