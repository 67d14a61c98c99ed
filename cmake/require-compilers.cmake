# Included by each toolchain file once it has named its compilers and set
# TOOLCHAIN_PACKAGES (the Debian packages that bring them). A compiler that
# is missing fails the configure here, before project() caches any setting
# of it: a configure that went on would keep empty flags for every build
# type, and a build after installing the compiler would not be optimised.
foreach(compiler IN ITEMS ${CMAKE_C_COMPILER} ${CMAKE_CXX_COMPILER})
    find_program(compiler_path ${compiler} NO_CACHE NO_DEFAULT_PATH PATHS ENV PATH)
    if(NOT compiler_path)
        message(FATAL_ERROR "${compiler} not found: install the Debian package(s) "
                            "${TOOLCHAIN_PACKAGES} (apt-get install ${TOOLCHAIN_PACKAGES})")
    endif()
endforeach()
