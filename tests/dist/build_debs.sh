#!/usr/bin/env bash
# Builds the Debian packages (dodarir, libraslog1, libraslog-dev) the Debian
# way, dpkg-buildpackage -b from debian/, in a copy of the checkout (its
# tracked and untracked files, not the ignored ones), so that the checkout
# and its build trees are left as they are. Prints the build's time.
# Usage: build_debs.sh SRC OUT [VERSION]
#   OUT      where the .deb files go (made when missing)
#   VERSION  the packages' version instead of debian/changelog's (an entry is
#            added to the copy's changelog): the upgrade of the booted test
# Environment: DODARIR_DEB_JOBS=N parallel compile jobs (default 4).
set -euo pipefail
case "${1:-}" in
  -h|--help) sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; exit 0 ;;
esac
src=$(cd "$1" && pwd)
mkdir -p "$2"
out=$(cd "$2" && pwd)
version=${3:-}
jobs=${DODARIR_DEB_JOBS:-4}
work=$(mktemp -d /tmp/dodarir-debs-XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir "$work/dodarir"
# (safe.directory: the checkout may belong to another user than the one
# running the tests; outside a git checkout, everything but the build trees)
if git -c safe.directory='*' -C "$src" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  (cd "$src" && git -c safe.directory='*' ls-files -z --cached --others --exclude-standard |
    tar --null -T - -cf -) | tar -C "$work/dodarir" -xf -
else
  tar -C "$src" --exclude=./build --exclude='./obj-*' --exclude=./local -cf - . | tar -C "$work/dodarir" -xf -
fi
if [ -n "$version" ]; then
  cl=$work/dodarir/debian/changelog
  { printf 'dodarir (%s) stable; urgency=medium\n\n  * Rebuilt at version %s.\n\n' "$version" "$version"
    printf ' -- dodarir developers <dodarir@example.org>  %s\n\n' "$(date -R)"
    cat "$cl"; } >"$cl.new"
  mv "$cl.new" "$cl"
fi
start=$SECONDS
(cd "$work/dodarir" && DEB_BUILD_OPTIONS="parallel=$jobs" dpkg-buildpackage -b -uc -us) >"$work/build.log" 2>&1 ||
  { tail -n 60 "$work/build.log"; echo "FAILED: dpkg-buildpackage"; exit 1; }
mv "$work"/*.deb "$work"/*.changes "$work"/*.buildinfo "$out"/
echo "build_debs: $(cd "$out" && ls ./*.deb | grep -v dbgsym | tr '\n' ' ')in $((SECONDS - start)) s"
