# Writes ARCHIVE_DIR/SHA256SUMS, in the format that `sha256sum -c` reads: a
# line for each archive named in ARCHIVES, and one for the program in it,
# named by its path inside the archive (PROGRAMS, in the same order). A build
# records its program's sum, never its archive's, so the release marks a
# build by the program's line; `sha256sum -c --ignore-missing` in a download
# folder skips the programs until their archive is unpacked there.
#   cmake -D ARCHIVE_DIR=dir -D "ARCHIVES=a.tar.gz;b.zip"
#         -D "PROGRAMS=a/primebench;b/primebench.exe" -D WORK_DIR=dir -P checksums.cmake
list(LENGTH ARCHIVES count)
list(LENGTH PROGRAMS programs)
if(NOT count EQUAL programs)
    message(FATAL_ERROR "ARCHIVES and PROGRAMS differ in length")
endif()
set(lines "")
foreach(archive program IN ZIP_LISTS ARCHIVES PROGRAMS)
    file(SHA256 ${ARCHIVE_DIR}/${archive} sum)
    list(APPEND lines "${archive}\t${sum}")
    # The program's sum is taken from the archive as published, not the build tree.
    set(unpacked ${WORK_DIR}/unpacked)
    file(REMOVE_RECURSE ${unpacked})
    file(ARCHIVE_EXTRACT INPUT ${ARCHIVE_DIR}/${archive} DESTINATION ${unpacked}
         PATTERNS ${program})
    if(NOT EXISTS ${unpacked}/${program})
        message(FATAL_ERROR "${archive} holds no ${program}")
    endif()
    file(SHA256 ${unpacked}/${program} sum)
    list(APPEND lines "${program}\t${sum}")
    file(REMOVE_RECURSE ${unpacked})
endforeach()
# In name order, so each archive comes just before its program ("." < "/").
list(SORT lines)
set(sums "")
foreach(line IN LISTS lines)
    string(REPLACE "\t" ";" fields "${line}")
    list(GET fields 0 name)
    list(GET fields 1 sum)
    string(APPEND sums "${sum}  ${name}\n")
endforeach()
file(WRITE ${ARCHIVE_DIR}/SHA256SUMS "${sums}")
message(STATUS "${ARCHIVE_DIR}/SHA256SUMS")
