"""Checks the machine code of the dense primes' unrolled loops, as one compiler makes it.

Compiles src/sieve/sieve.cpp with COMPILER and the given flags and disassembles the object
with OBJDUMP. In every dense loop: no SIMD register (no operation covers two words), no
relocation (every mask, multiplier and bit position is an immediate, nothing is read from a
table or called at run time), and the loop of 5 counts its one-step words by a multiply
exactly where the target takes the one-step form.

  check_dense_code.py SOURCE_DIR OUT_DIR COMPILER OBJDUMP multiply|no-multiply [FLAG ...]
"""

import re
import subprocess
import sys
from pathlib import Path

FUNCTION = re.compile(r"sieve_dense<(\d+)>[^\n]*>:")
# objdump -dr prints a relocation on a line of its own: "   2bb: R_X86_64_PC32 symbol".
RELOCATION = re.compile(r"^\s+[0-9a-f]+: (R_|IMAGE_REL_)\S+\s+(\S+)", re.MULTILINE)
SIMD = re.compile(r"%[xyz]mm")
MULTIPLY = re.compile(r"\s+imul")


def faults(disassembly: str, multiply: bool) -> tuple[int, list[str]]:
    """The dense loops found and what is wrong with them."""
    loops = 0
    found: list[str] = []
    for function in disassembly.split("\n\n"):
        match = FUNCTION.search(function)
        if match is None:
            continue
        loops += 1
        index = int(match.group(1))
        if SIMD.search(function):
            found.append(f"the loop of outer index {index} uses SIMD registers")
        symbols = sorted({m.group(2) for m in RELOCATION.finditer(function)})
        if symbols:
            found.append(f"the loop of outer index {index} refers to {', '.join(symbols)} "
                         "at run time: a value that should be a constant is not")
        if index == 1 and multiply and not MULTIPLY.search(function):
            found.append("the loop of 5 counts without a multiply")
        if index == 1 and not multiply and MULTIPLY.search(function):
            found.append("the loop of 5 counts by a multiply on a target without one-step words")
    return loops, found


def main(arguments: list[str]) -> int:
    source_dir, out_dir, compiler, objdump, form, *flags = arguments
    out = Path(out_dir)
    out.mkdir(parents=True, exist_ok=True)
    obj = out / "sieve.o"
    subprocess.run([compiler, "-std=c++20", *flags, "-I", f"{source_dir}/src", "-c",
                    f"{source_dir}/src/sieve/sieve.cpp", "-o", str(obj)], check=True)
    disassembly = subprocess.run([objdump, "-dr", "-C", "--no-show-raw-insn", str(obj)],
                                 check=True, capture_output=True, text=True).stdout
    loops, found = faults(disassembly, form == "multiply")
    if loops == 0:
        found.append(f"{obj}: no dense loop found")
    for fault in found:
        print(f"{compiler}: {fault}")
    if found:
        return 1
    print(f"{compiler}: {loops} dense loops, every constant an immediate, no SIMD register")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
