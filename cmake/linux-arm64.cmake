# 64-bit ARM Linux, built with clang for the aarch64-linux-gnu target against
# Debian's arm64 cross libraries (libstdc++-12-dev-arm64-cross and
# libc6-dev-arm64-cross) and linked by binutils-aarch64-linux-gnu's ld.
# Debian's g++-aarch64-linux-gnu cannot be installed beside g++-multilib,
# which the linux-x86 preset needs; clang needs no package per target.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER clang)
set(CMAKE_C_COMPILER_TARGET aarch64-linux-gnu)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_CXX_COMPILER_TARGET aarch64-linux-gnu)
set(TOOLCHAIN_PACKAGES clang)
include(${CMAKE_CURRENT_LIST_DIR}/require-compilers.cmake)
# Static, so that the program runs on any distribution.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static --ld-path=/usr/bin/aarch64-linux-gnu-ld")

set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Programs built here, the tests among them, run under user-mode emulation
# (Debian's qemu-user-static).
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/qemu-aarch64-static)
