#!/bin/sh
# Installs the build in build_dir, under umask 000, into a directory of its
# own, and fails if anything installed there is writable by group or others.
set -eu
cmake=$1
build_dir=$2
dest=$(mktemp -d)
trap 'rm -rf "$dest"' EXIT
(umask 000 && DESTDIR=$dest "$cmake" --install "$build_dir" --prefix /usr/local >/dev/null)
writable=$(find "$dest" -mindepth 1 ! -type l -perm /022 -printf '%m %P\n')
if [ -n "$writable" ]; then
	printf 'writable by others after an install under umask 000:\n%s\n' "$writable"
	exit 1
fi
[ -x "$dest/usr/local/libexec/drelk/drelk-list-sockets" ]
