# 32-bit x86 Linux, built with the host's g++ and Debian's g++-multilib.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
set(TOOLCHAIN_PACKAGES g++-multilib)
include(${CMAKE_CURRENT_LIST_DIR}/require-compilers.cmake)
set(CMAKE_C_FLAGS_INIT -m32)
set(CMAKE_CXX_FLAGS_INIT -m32)
# Static, so that the program runs where no 32-bit libraries are installed.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32 -static")

# Programs built here, the tests among them, run under user-mode emulation
# (Debian's qemu-user-static): a 64-bit kernel need not run 32-bit code.
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/qemu-i386-static)
