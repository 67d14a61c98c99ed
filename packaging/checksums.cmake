# Writes ARCHIVE_DIR/SHA256SUMS for the archives named in ARCHIVES, in the
# format that `sha256sum -c` reads.
#   cmake -D ARCHIVE_DIR=dir -D "ARCHIVES=a.tar.gz;b.zip" -P checksums.cmake
set(sums "")
list(SORT ARCHIVES)
foreach(archive IN LISTS ARCHIVES)
    file(SHA256 ${ARCHIVE_DIR}/${archive} sum)
    string(APPEND sums "${sum}  ${archive}\n")
endforeach()
file(WRITE ${ARCHIVE_DIR}/SHA256SUMS "${sums}")
message(STATUS "${ARCHIVE_DIR}/SHA256SUMS")
