# Checks the machine code of the dense primes' unrolled loops in LIB (the
# sieve library): no SIMD register in any of them, so no operation covers two
# words, and the loop of 5 counts its words by a multiply on 64-bit targets
# and keeps one bit operation per visit on 32-bit ones.
#   cmake -D LIB=path -D POINTER_BYTES=8|4 -P check_dense_code.cmake
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND objdump -d -C --no-show-raw-insn ${LIB} RESULT_VARIABLE result
                OUTPUT_VARIABLE code ERROR_VARIABLE errors)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "objdump cannot read ${LIB}: ${errors}")
endif()
string(REPLACE ";" "," code "${code}")
string(REPLACE "\n\n" ";" functions "${code}")
set(loops 0)
foreach(function IN LISTS functions)
    if(NOT function MATCHES "sieve_dense<([0-9]+)>[^\n]*>:")
        continue()
    endif()
    set(index ${CMAKE_MATCH_1})
    math(EXPR loops "${loops} + 1")
    if(function MATCHES "%[xy]mm")
        message(FATAL_ERROR "the loop of outer index ${index} uses SIMD registers")
    endif()
    if(index EQUAL 1 AND POINTER_BYTES EQUAL 8 AND NOT function MATCHES "[ \t]imul")
        message(FATAL_ERROR "the loop of 5 counts without a multiply")
    endif()
    if(index EQUAL 1 AND POINTER_BYTES EQUAL 4 AND function MATCHES "[ \t]imul")
        message(FATAL_ERROR "the 32-bit loop of 5 counts by a multiply")
    endif()
endforeach()
if(loops EQUAL 0)
    message(FATAL_ERROR "${LIB}: no dense loop found")
endif()
message(STATUS "${LIB}: ${loops} dense loops, none with SIMD registers")
