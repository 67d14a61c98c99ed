# Checks from its headers, as objdump reads them, that EXE is the kind of
# program KIND says, needing no library beyond what every such system has.
# The file must also stay under 1 MB: the sieve's array is zero-initialised
# storage, not carried in the file.
#   cmake -D KIND=windows-x86|windows-x64|linux-x86|linux-x86_64|linux-arm64 -D EXE=path
#         -P check_executable.cmake
set(objdump objdump)
set(max_bytes 1000000)
if(KIND STREQUAL "windows-x86")
    set(expected "file format pei-i386" "architecture: i386," "Magic[ \t]+010b[ \t]+\\(PE32\\)"
                 "Subsystem[ \t]+00000003[ \t]+\\(Windows CUI\\)")
    set(allowed_libraries "KERNEL32\\.dll|msvcrt\\.dll")
elseif(KIND STREQUAL "windows-x64")
    set(expected "file format pei-x86-64" "architecture: i386:x86-64,"
                 "Magic[ \t]+020b[ \t]+\\(PE32\\+\\)"
                 "Subsystem[ \t]+00000003[ \t]+\\(Windows CUI\\)")
    set(allowed_libraries "KERNEL32\\.dll|msvcrt\\.dll")
elseif(KIND STREQUAL "linux-x86")
    # Statically linked: no program interpreter and no shared library.
    set(expected "file format elf32-i386" "architecture: i386," "EXEC_P")
    set(allowed_libraries "")
elseif(KIND STREQUAL "linux-x86_64")
    set(expected "file format elf64-x86-64" "architecture: i386:x86-64," "EXEC_P")
    set(allowed_libraries "")
elseif(KIND STREQUAL "linux-arm64")
    # The host's objdump does not know the architecture.
    set(objdump aarch64-linux-gnu-objdump)
    set(expected "file format elf64-littleaarch64" "architecture: aarch64," "EXEC_P")
    set(allowed_libraries "")
else()
    message(FATAL_ERROR "unknown KIND '${KIND}'")
endif()

execute_process(COMMAND ${objdump} -f -p ${EXE} RESULT_VARIABLE result OUTPUT_VARIABLE headers
                ERROR_VARIABLE errors)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "objdump cannot read ${EXE}: ${errors}")
endif()

set(faults "")
foreach(pattern IN LISTS expected)
    if(NOT headers MATCHES "${pattern}")
        string(APPEND faults "  no match for '${pattern}'\n")
    endif()
endforeach()
# PE imports show as "DLL Name: X", ELF ones as "NEEDED X", the loader as INTERP.
string(REGEX MATCHALL "(DLL Name:|NEEDED)[ \t]+[^ \t\r\n]+" libraries "${headers}")
foreach(library IN LISTS libraries)
    string(REGEX REPLACE "^[^ \t]+( Name:)?[ \t]+" "" name "${library}")
    if(allowed_libraries STREQUAL "" OR NOT name MATCHES "^(${allowed_libraries})$")
        string(APPEND faults "  needs the library ${name}\n")
    endif()
endforeach()
if(headers MATCHES "INTERP")
    string(APPEND faults "  needs a program interpreter (dynamically linked)\n")
endif()
file(SIZE ${EXE} bytes)
if(bytes GREATER_EQUAL max_bytes)
    string(APPEND faults "  is ${bytes} bytes, not under ${max_bytes}\n")
endif()
if(NOT faults STREQUAL "")
    message(FATAL_ERROR "${EXE} is not a ${KIND} program as built here:\n${faults}\n${headers}")
endif()
message(STATUS "${EXE}: ${KIND} program, as expected")
