#!/bin/sh
# Runs a cross test when the tools it needs are installed.
#   sh needs.sh PACKAGE CHECK [PACKAGE CHECK ...] -- COMMAND [ARGUMENT ...]
# CHECK is a shell command that succeeds when the Debian PACKAGE's tool is
# there. A missing tool is a skip (exit 77) on a developer's machine, but a
# failure under CI=true, where .ci/run installs every package.
missing=""
while [ "$#" -ge 2 ] && [ "$1" != "--" ]; do
    sh -c "$2" >/dev/null 2>&1 || missing="$missing $1"
    shift 2
done
if [ "$1" != "--" ]; then
    echo "usage: sh needs.sh PACKAGE CHECK [PACKAGE CHECK ...] -- COMMAND [ARGUMENT ...]" >&2
    exit 2
fi
shift
if [ -n "$missing" ]; then
    echo "cross tool missing: install the Debian package(s)$missing (apt-get install$missing)"
    if [ "$CI" = "true" ]; then
        echo "failed: under CI=true every cross test must run"
        exit 1
    fi
    echo "skipped"
    exit 77
fi
exec "$@"
