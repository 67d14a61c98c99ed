#!/bin/sh
# Configures PRESET once while its C++ compiler is missing, then again once it
# is there, as happens when a preset is tried before its toolchain is
# installed. The program must never be configured without the optimisation
# flags of its build type.
#   sh missing_compiler_test.sh CMAKE SOURCE_DIR WORK_DIR PRESET clean|fresh
# clean: the second configure succeeds, as the first failed before caching
# anything of the compiler; fresh: the second configure may instead fail,
# naming --fresh, and then a fresh configure succeeds.
set -u
cmake=$1 source_dir=$2 work=$3 preset=$4 expect=$5
build=$work/build
rm -rf "$work" && mkdir -p "$work/bin" || exit 1
# Ninja stays on the PATH; the compilers, in /usr/bin, do not.
ln -s "$(command -v ninja)" "$work/bin/ninja" || exit 1
cd "$source_dir" || exit 1

optimised() {
    if ! grep -q -- '-O3 .*src/app/main\.cpp' "$build/compile_commands.json"; then
        echo "FAILED: $preset configured without -O3 for the program:"
        grep -- 'src/app/main\.cpp' "$build/compile_commands.json"
        exit 1
    fi
}

if PATH=$work/bin "$cmake" --preset "$preset" -B "$build" \
        >"$work/missing.log" 2>&1; then
    echo "FAILED: $preset configured with its compiler missing"
    exit 1
fi
"$cmake" --preset "$preset" -B "$build" >"$work/again.log" 2>&1
again=$?
case $expect in
    clean)
        if ! grep -q "not found: install the Debian package" "$work/missing.log"; then
            echo "FAILED: $preset's configure without its compiler does not name its package:"
            cat "$work/missing.log"
            exit 1
        fi
        if [ "$again" -ne 0 ]; then
            echo "FAILED: $preset did not configure once its compiler was there:"
            cat "$work/again.log"
            exit 1
        fi
        ;;
    fresh)
        if [ "$again" -eq 0 ]; then
            optimised
            exit 0
        fi
        if ! grep -q -- '--fresh' "$work/again.log"; then
            echo "FAILED: $preset's configure over the stale cache does not name --fresh:"
            cat "$work/again.log"
            exit 1
        fi
        if ! "$cmake" --preset "$preset" -B "$build" --fresh >"$work/fresh.log" 2>&1; then
            echo "FAILED: $preset did not configure afresh:"
            cat "$work/fresh.log"
            exit 1
        fi
        ;;
    *)
        echo "usage: sh missing_compiler_test.sh CMAKE SOURCE_DIR WORK_DIR PRESET clean|fresh" >&2
        exit 2
        ;;
esac
optimised
echo "$preset: configured with -O3 after its compiler came back"
