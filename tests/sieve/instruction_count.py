"""Counts the instructions of a whole run of the program under callgrind, as one compiler builds it.

  instruction_count.py reference SOURCE_DIR BUILD_DIR
      builds the program as the release preset does and writes its count to BUILD_DIR/count
  instruction_count.py check SOURCE_DIR BUILD_DIR REFERENCE_DIR COMPILER [FLAGS]
      builds it with COMPILER (and FLAGS in place of the release flags) and fails when it takes
      more than 1.15 times the reference's instructions, or when that compiler's sieve differs
      from a plain sieve at any limit of the sieve's unit tests

Counts, not times: callgrind's total is the same on every run of one program, whatever else
the machine is doing, so a compiler that leaves compile-time work to run time shows at once.
"""

import re
import subprocess
import sys
from pathlib import Path

LIMIT = 1.15
EXPECTED_OUTPUT = re.compile(r"Prime Count: 5761455\nTime: \d+\.\d{3}000 seconds\n")


def build(source_dir: str, build_dir: Path, options: list[str], targets: list[str]) -> Path:
    subprocess.run(["cmake", "-S", source_dir, "-B", str(build_dir), "-G", "Ninja",
                    "-DCMAKE_BUILD_TYPE=Release", *options], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", str(build_dir), "--target", *targets], check=True,
                   stdout=subprocess.DEVNULL)
    return build_dir / "primebench"


def instructions(program: Path) -> int:
    """The program's instruction count for one run, which must print the right lines."""
    out = program.parent / "callgrind.out"
    run = subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}",
                          str(program)], capture_output=True, text=True, check=True)
    if not EXPECTED_OUTPUT.fullmatch(run.stdout):
        raise SystemExit(f"{program} printed {run.stdout!r}")
    totals = re.search(r"^totals: (\d+)", out.read_text(), re.MULTILINE)
    if totals is None:
        raise SystemExit(f"{out} holds no total")
    return int(totals.group(1))


def main(arguments: list[str]) -> int:
    command, source_dir, build_dir, *rest = arguments
    if command == "reference":
        count = instructions(build(source_dir, Path(build_dir), [], ["primebench"]))
        (Path(build_dir) / "count").write_text(f"{count}\n")
        print(f"release build: {count} instructions")
        return 0
    reference_dir, compiler, *flags = rest
    reference = int((Path(reference_dir) / "count").read_text())
    options = [f"-DCMAKE_CXX_COMPILER={compiler}"]
    if flags:
        options.append(f"-DCMAKE_CXX_FLAGS_RELEASE={' '.join(flags)} -DNDEBUG")
    program = build(source_dir, Path(build_dir), [*options, "-DPRIMEBENCH_TESTS=ON"],
                    ["primebench", "sieve_limits_test"])
    # The count and the final array against a plain sieve, as this compiler made the loops.
    subprocess.run([str(Path(build_dir) / "tests" / "sieve" / "sieve_limits_test"),
                    "--gtest_brief=1"], check=True)
    count = instructions(program)
    ratio = count / reference
    print(f"{compiler} {' '.join(flags) or 'release flags'}: {count} instructions, "
          f"{ratio:.3f} times the release build's {reference}")
    if ratio > LIMIT:
        print(f"more than {LIMIT} times the release build's instructions: the compiler "
              "leaves work to run time that the release build does at compile time")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
