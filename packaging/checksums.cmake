# Writes, in ARCHIVE_DIR, the two files of sums that `sha256sum -c` reads:
# SHA256SUMS, a line for each archive named in ARCHIVES, which a download
# folder checks whole; and PROGRAM-SHA256SUMS, a line for each program inside
# them (PROGRAMS: ARCHIVE=PATH-IN-ARCHIVE), which an unpacked folder checks
# and a results service reads (`serve release add`), since a build records
# its program's sum, never its archive's. Apart, so that the programs' lines
# never fail a check of downloads that are not unpacked.
#   cmake -D ARCHIVE_DIR=dir -D "ARCHIVES=a.tar.gz;b.zip"
#         -D "PROGRAMS=a.tar.gz=a/primebench;b.zip=b/primebench.exe" -D WORK_DIR=dir
#         -P checksums.cmake
cmake_policy(VERSION 3.25)  # a script run with -P starts from old policies: IN_LIST

function(write_sums file lines)
    # In name order, as `sha256sum` lists a folder.
    list(SORT lines)
    set(sums "")
    foreach(line IN LISTS lines)
        string(REPLACE "\t" ";" fields "${line}")
        list(GET fields 0 name)
        list(GET fields 1 sum)
        string(APPEND sums "${sum}  ${name}\n")
    endforeach()
    file(WRITE ${ARCHIVE_DIR}/${file} "${sums}")
    message(STATUS "${ARCHIVE_DIR}/${file}")
endfunction()

set(archive_lines "")
foreach(archive IN LISTS ARCHIVES)
    file(SHA256 ${ARCHIVE_DIR}/${archive} sum)
    list(APPEND archive_lines "${archive}\t${sum}")
endforeach()
set(program_lines "")
foreach(entry IN LISTS PROGRAMS)
    string(REPLACE "=" ";" parts "${entry}")
    list(GET parts 0 archive)
    list(GET parts 1 program)
    if(NOT archive IN_LIST ARCHIVES)
        message(FATAL_ERROR "${program}: its archive ${archive} is not among ARCHIVES")
    endif()
    # The program's sum is taken from the archive as published, not the build tree.
    set(unpacked ${WORK_DIR}/unpacked)
    file(REMOVE_RECURSE ${unpacked})
    file(ARCHIVE_EXTRACT INPUT ${ARCHIVE_DIR}/${archive} DESTINATION ${unpacked}
         PATTERNS ${program})
    if(NOT EXISTS ${unpacked}/${program})
        message(FATAL_ERROR "${archive} holds no ${program}")
    endif()
    file(SHA256 ${unpacked}/${program} sum)
    list(APPEND program_lines "${program}\t${sum}")
    file(REMOVE_RECURSE ${unpacked})
endforeach()
write_sums(SHA256SUMS "${archive_lines}")
write_sums(PROGRAM-SHA256SUMS "${program_lines}")
