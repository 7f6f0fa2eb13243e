#!/bin/sh
# The Debian package holds the binary and its man page, and the binary
# unpacked from it converts the sample. Built with a static QPDF, the
# package declares what it carries (Built-Using) and needs no libqpdf, so
# it installs where there is none; built without, it depends on libqpdf.
# Usage: package_test.sh <build folder> <source folder> [<Built-Using>]
set -eu
build=$1
source=$2
built_using=${3:-}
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
depends=$(dpkg-deb -f "$deb" Depends)
if [ -n "$built_using" ]; then
  declared=$(dpkg-deb -f "$deb" Built-Using)
  [ "$declared" = "$built_using" ] || { echo "Built-Using: $declared, not $built_using"; exit 1; }
  echo "$built_using" | grep -q '^qpdf (= '
  case $depends in *libqpdf*) echo "depends on libqpdf: $depends"; exit 1 ;; esac
else
  case $depends in *libqpdf*) ;; *) echo "no libqpdf in: $depends"; exit 1 ;; esac
fi

# Clean under Debian's own checks.
findings=$(lintian --fail-on error,warning "$deb" 2>&1) || { echo "$findings"; exit 1; }

dpkg-deb -x "$deb" "$scratch/root"
if [ -n "$built_using" ]; then
  # Neither the binary nor any library it loads is QPDF's.
  if ldd "$scratch/root/usr/bin/uprightify" | grep qpdf; then exit 1; fi
fi
"$scratch/root/usr/bin/uprightify" "$source/samples/landscape.pdf" "$scratch/upright.pdf"
qpdf --check "$scratch/upright.pdf" > /dev/null

# The man page renders without a warning.
warnings=$(groff -ww -z -man "$source/uprightify.1" 2>&1)
[ -z "$warnings" ] || { echo "$warnings"; exit 1; }
echo "package $(basename "$deb") converts the sample"
