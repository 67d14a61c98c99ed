# Builds the program for one platform and packs it with its README and
# LICENSE into ARCHIVE_DIR/NAME.FORMAT, the same bytes from any folder, at
# any time, for any user:
#   cmake -D NAME=primebench-1.0.0-linux-x86_64 -D FORMAT=tar.gz|zip
#         -D TOOLCHAIN=file|"" -D HOST_CXX=compiler -D GENERATOR=Ninja
#         -D SOURCE_DIR=dir -D WORK_DIR=dir -D ARCHIVE_DIR=dir -P archive.cmake
# CPack is not used: it stores the packing user's owner and the files in
# directory order, and its zip times depend on the time zone.

# Every time in the program and the archive is the last commit's, unless
# SOURCE_DATE_EPOCH names one.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
    set(epoch $ENV{SOURCE_DATE_EPOCH})
else()
    execute_process(COMMAND git log -1 --format=%ct WORKING_DIRECTORY ${SOURCE_DIR}
                    OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE result ERROR_QUIET)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "${SOURCE_DIR} is not a git checkout: "
                            "set SOURCE_DATE_EPOCH to the time of its sources")
    endif()
endif()
if(NOT epoch MATCHES "^[0-9]+$")
    message(FATAL_ERROR "SOURCE_DATE_EPOCH '${epoch}' is not a number of seconds")
endif()

set(build_dir ${WORK_DIR}/build)
if(TOOLCHAIN)
    set(compiler --toolchain ${TOOLCHAIN})
else()
    # The host build is linked statically too, to run on any distribution.
    set(compiler -D CMAKE_CXX_COMPILER=${HOST_CXX} -D CMAKE_EXE_LINKER_FLAGS=-static)
endif()
# A fresh configuration each time, so that no setting of an earlier one
# stays in the cache; unchanged objects are still reused.
message(STATUS "${NAME}: building in ${build_dir}")
execute_process(COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${epoch}
                        ${CMAKE_COMMAND} --fresh -S ${SOURCE_DIR} -B ${build_dir} -G ${GENERATOR}
                        ${compiler} -D CMAKE_BUILD_TYPE=Release -D PRIMEBENCH_REPRODUCIBLE=ON
                COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${epoch}
                        ${CMAKE_COMMAND} --build ${build_dir}
                COMMAND_ERROR_IS_FATAL ANY)

# The archive holds one folder named like it, with the program, its README
# and LICENSE; owners, modes and times are set here, not taken from the disk.
set(stage ${WORK_DIR}/stage)
file(REMOVE_RECURSE ${stage})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${build_dir} --prefix ${stage}/${NAME}
                OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
file(CHMOD ${stage}/${NAME} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
           GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
file(GLOB members RELATIVE ${stage} ${stage}/${NAME}/*)
list(SORT members)
execute_process(COMMAND touch -d @${epoch} ${stage}/${NAME} ${members}
                WORKING_DIRECTORY ${stage} COMMAND_ERROR_IS_FATAL ANY)

file(MAKE_DIRECTORY ${ARCHIVE_DIR})
set(archive ${ARCHIVE_DIR}/${NAME}.${FORMAT})
file(REMOVE ${archive})
if(FORMAT STREQUAL "tar.gz")
    # gzip -n: no name or time in the gzip header.
    execute_process(COMMAND tar --create --format=gnu --sort=name --owner=0 --group=0
                                --numeric-owner ${NAME}
                    COMMAND gzip -9 -n
                    WORKING_DIRECTORY ${stage} OUTPUT_FILE ${archive}
                    COMMAND_ERROR_IS_FATAL ANY)
elseif(FORMAT STREQUAL "zip")
    # -X: no owner or extra times; a zip entry's time is local, hence UTC.
    execute_process(COMMAND ${CMAKE_COMMAND} -E env TZ=UTC0
                            zip -X -9 -q ${archive} ${NAME}/ ${members}
                    WORKING_DIRECTORY ${stage} COMMAND_ERROR_IS_FATAL ANY)
else()
    message(FATAL_ERROR "unknown archive format '${FORMAT}'")
endif()
message(STATUS "${NAME}: ${archive}")
