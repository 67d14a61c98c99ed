# Windows with Debian's MinGW-w64 cross compilers; the toolchain file that
# includes this one sets MINGW_TRIPLET and CMAKE_SYSTEM_PROCESSOR first.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_C_COMPILER ${MINGW_TRIPLET}-gcc)
# The tests' builds name the variant with POSIX threads instead: GoogleTest
# needs std::mutex, which the default variant, with Windows threads, lacks.
if(NOT CMAKE_CXX_COMPILER)
    set(CMAKE_CXX_COMPILER ${MINGW_TRIPLET}-g++)
endif()
include(${CMAKE_CURRENT_LIST_DIR}/require-compilers.cmake)

set(CMAKE_FIND_ROOT_PATH /usr/${MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Static, so that the program needs no DLL of the compiler's beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
