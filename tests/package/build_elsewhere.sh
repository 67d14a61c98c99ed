#!/bin/sh
# Makes the release archives a second time, from a copy of the sources in
# another folder, with another time zone and umask than the first run:
#   sh build_elsewhere.sh SOURCE_DIR COPY_DIR
# The copy holds the files that git would commit (work in progress included)
# and is no git checkout, so the sources' time is handed over.
set -eu
source_dir=$1
copy_dir=$2
SOURCE_DATE_EPOCH=$(git -C "$source_dir" log -1 --format=%ct)
export SOURCE_DATE_EPOCH
rm -rf "$copy_dir"
mkdir -p "$copy_dir"
cd "$source_dir"
git ls-files -z --cached --others --exclude-standard |
    xargs -0 sh -c 'for f; do [ -e "$f" ] && printf "%s\0" "$f"; done' sh |
    xargs -0 cp --parents -t "$copy_dir"
cd "$copy_dir"
umask 077
TZ=Asia/Tokyo cmake --workflow --preset package
