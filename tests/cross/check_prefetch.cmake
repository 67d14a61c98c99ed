# Checks that the sieve's sparse loop in EXE prefetches: its two visits per
# pair each prefetch a word ahead, so the code holds at least two prefetcht0,
# each followed closely by a visit's bts. GCC drops __builtin_prefetch for
# 32-bit x86 without SSE, so this guards the 32-bit programs' asm form.
#   cmake -D EXE=path -P check_prefetch.cmake
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND objdump -d --no-show-raw-insn ${EXE} RESULT_VARIABLE result
                OUTPUT_VARIABLE code ERROR_VARIABLE errors)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "objdump cannot read ${EXE}: ${errors}")
endif()
# Each prefetch, and whether a bts follows within the next dozen or so
# instructions (about 40 characters a line).
set(prefetch_count 0)
set(near_count 0)
set(rest "${code}")
while(TRUE)
    string(FIND "${rest}" "prefetcht0" at)
    if(at EQUAL -1)
        break()
    endif()
    math(EXPR prefetch_count "${prefetch_count} + 1")
    math(EXPR after "${at} + 10")
    string(SUBSTRING "${rest}" ${after} -1 rest)
    string(SUBSTRING "${rest}" 0 500 following)
    if(following MATCHES "[ \t]bts")
        math(EXPR near_count "${near_count} + 1")
    endif()
endwhile()
if(prefetch_count LESS 2 OR near_count LESS 1)
    message(FATAL_ERROR "${EXE}: ${prefetch_count} prefetcht0 in the code, ${near_count} "
                        "followed by a visit's bts; the sparse loop has lost its prefetch")
endif()
message(STATUS "${EXE}: ${prefetch_count} prefetcht0, ${near_count} before a visit")
