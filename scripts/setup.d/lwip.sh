#!/usr/bin/env bash
# Fetches the lwIP 2.1.3 sources (Debian's source package, which carries the
# Unix port) into third_party/lwip and applies our stack extensions.
# Idempotent: a tree that is there and carries the current patch is left alone.
set -euo pipefail

top=$(cd "$(dirname "$0")/../.." && pwd)
dest="$top/third_party/lwip"
patch_file="$top/bin/velzark/lwip-extensions.patch"
want_version="2.1.3"
stamp="$dest/.velzark-patched"

patch_sum=$(sha256sum "$patch_file" | cut -d' ' -f1)
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$patch_sum" ]; then
  exit 0
fi

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"

# apt-get source needs a deb-src line. Mirror the machine's Debian 12 source
# entries (same URIs, suites, components and key) with Types: deb-src.
has_deb_src() {
  grep -rqsE '^[[:space:]]*deb-src[[:space:]]' /etc/apt/sources.list /etc/apt/sources.list.d/*.list && return 0
  grep -rqsiE '^Types:.*deb-src' /etc/apt/sources.list.d/*.sources && return 0
  return 1
}
need_update=0
if ! has_deb_src; then
  src=/etc/apt/sources.list.d/debian.sources
  if [ ! -f "$src" ]; then
    echo "lwip: no deb-src entry and no $src to derive one from" >&2
    exit 1
  fi
  echo "lwip: adding a deb-src entry for the Debian archive"
  sed -E 's/^Types:.*/Types: deb-src/I' "$src" |
    $SUDO tee /etc/apt/sources.list.d/velzark-deb-src.sources >/dev/null
  need_update=1
fi
# Versions of the lwip source package that apt knows (none before an update).
src_versions() { apt-cache showsrc lwip 2>/dev/null | sed -n 's/^Version: //p' || true; }
if [ "$need_update" = 0 ] && ! grep -q "^$want_version" <<<"$(src_versions)"; then
  need_update=1
fi
if [ "$need_update" = 1 ]; then
  $SUDO apt-get update -qq
fi

version=$(grep -m1 "^$want_version" <<<"$(src_versions)" || true)
if [ -z "$version" ]; then
  echo "lwip: no source package of lwIP $want_version in the archive" >&2
  exit 1
fi

mkdir -p "$top/third_party"
work=$(mktemp -d "$top/third_party/.lwip-fetch.XXXXXX")
trap 'rm -rf "$work"' EXIT
# apt downloads as its sandbox user when that user may write the folder.
if [ "$(id -u)" -eq 0 ] && id -u _apt >/dev/null 2>&1; then
  chown _apt "$work"
fi
echo "lwip: fetching lwip $version"
(
  cd "$work"
  apt-get source -qq --download-only "lwip=$version" >/dev/null
  dpkg-source -q --no-check -x ./*.dsc tree >/dev/null
)
tree="$work/tree"
# Debian's own patches (upstream fixes and the Unix port under port/) are
# applied by dpkg-source; ours only touches files they leave alone, so it
# applies to this tree as to the pristine upstream one.
if [ ! -f "$tree/src/core/tcp_in.c" ] || [ ! -f "$tree/port/sys_arch.c" ]; then
  echo "lwip: fetched tree lacks the core or the Unix port" >&2
  exit 1
fi
# The upstream files have CRLF line ends, and so has the patch. A copy of the
# patch whose carriage returns were lost on the way (a checkout with
# autocrlf) is applied after the same is done to the files it touches.
if patch -d "$tree" -p1 --forward --quiet --dry-run <"$patch_file" >/dev/null 2>&1; then
  patch -d "$tree" -p1 --forward --quiet <"$patch_file"
else
  tr -d '\r' <"$patch_file" >"$work/lf.patch"
  sed -n 's#^+++ b/\([^[:space:]]*\).*#\1#p' "$work/lf.patch" | while read -r f; do
    sed -i 's/\r$//' "$tree/$f"
  done
  patch -d "$tree" -p1 --forward --quiet <"$work/lf.patch"
fi
echo "$patch_sum" >"$tree/.velzark-patched"

rm -rf "$dest"
mv "$tree" "$dest"
echo "lwip: sources ready in third_party/lwip"
