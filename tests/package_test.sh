#!/bin/sh
# The Debian package holds the binary and its man page, depends on QPDF's
# library, and the binary unpacked from it converts the sample.
# Usage: package_test.sh <build folder> <source folder>
set -eu
build=$1
source=$2
scratch=$(mktemp -d "${TMPDIR:-/tmp}/uprightify-package-XXXXXX")
trap 'rm -rf "$scratch"' EXIT

(cd "$build" && cpack -G DEB -B "$scratch/package" > "$scratch/cpack.log") || {
  cat "$scratch/cpack.log"
  exit 1
}
deb=$(ls "$scratch"/package/*.deb)
dpkg-deb -c "$deb" > "$scratch/contents"
grep -q ' \./usr/bin/uprightify$' "$scratch/contents"
grep -q ' \./usr/share/man/man1/uprightify\.1\.gz$' "$scratch/contents"
dpkg-deb -f "$deb" Depends | grep -q libqpdf

dpkg-deb -x "$deb" "$scratch/root"
"$scratch/root/usr/bin/uprightify" "$source/samples/landscape.pdf" "$scratch/upright.pdf"
qpdf --check "$scratch/upright.pdf" > /dev/null

# The man page renders without a warning.
warnings=$(groff -ww -z -man "$source/uprightify.1" 2>&1)
[ -z "$warnings" ] || { echo "$warnings"; exit 1; }
echo "package $(basename "$deb") converts the sample"
