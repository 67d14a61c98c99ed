# 64-bit Windows: a PE32+ console program for x86-64, built with Debian's
# g++-mingw-w64-x86-64.
set(MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(TOOLCHAIN_PACKAGES g++-mingw-w64-x86-64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw.cmake)
