#!/usr/bin/env bash
# Fetches the lwIP 2.1.3 sources (Debian's source package, which carries the
# Unix port) into third_party/lwip (or the folder given as the first
# argument) and applies our stack extensions.
#
# The host's apt setup is left as it was: the source package is fetched with
# a private sources list, package lists and cache in a scratch folder, from
# the Debian mirrors the host already uses, pinned to one revision whose
# files must match the checksums below.
#
# Idempotent: a tree that is there and carries the current patch is left alone.
set -euo pipefail

top=$(cd "$(dirname "$0")/../.." && pwd)
dest="${1:-$top/third_party/lwip}"
patch_file="$top/bin/velzark/lwip-extensions.patch"
stamp="$dest/.velzark-patched"

# The one revision we build, and the sha256 of each of its files.
pinned_version="2.1.3+dfsg1-2"
declare -A pinned_sha256=(
  [lwip_2.1.3+dfsg1-2.dsc]=8d8f944db8e6d542fc2d6f01559078fb1b5dda71651c67ee5fa3571ed1342c50
  [lwip_2.1.3+dfsg1.orig.tar.xz]=0a8276d09fc4e97bbba2f953d74af2388fc2195ea156be9d7589e297a68fde24
  [lwip_2.1.3+dfsg1-2.debian.tar.xz]=c5a48413d362cc757032cdd58f528f75eb64ee781ca46ca24f010b49b0e62a90
)

patch_sum=$(sha256sum "$patch_file" | cut -d' ' -f1)
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$patch_sum" ]; then
  exit 0
fi

dest_parent=$(dirname "$dest")
mkdir -p "$dest_parent"
work=$(mktemp -d "$dest_parent/.lwip-fetch.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/sources.list.d" "$work/state/lists/partial" "$work/cache/archives/partial" \
  "$work/download"

# The host's mirrors for Debian 12's main suite (one-line and deb822 forms),
# as source entries: the pinned revision is in that suite, so its updates,
# security updates and other vendors' repositories are left out.
for list in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
  [ -f "$list" ] || continue
  sed -nE 's/^[[:space:]]*deb([[:space:]]+(\[[^]]*\][[:space:]]+)?[^[:space:]]+[[:space:]]+bookworm[[:space:]].*)$/deb-src\1/p' \
    "$list" >>"$work/sources.list.d/debian-src.list"
done
for sources in /etc/apt/sources.list.d/*.sources; do
  [ -f "$sources" ] || continue
  # One stanza a paragraph: binary entries ("deb", maybe beside "deb-src")
  # that list the suite, rewritten to name only it and only sources.
  awk -v RS= -v ORS='\n\n' '
    {
      n = split($0, line, "\n"); binary = 0; suite = 0
      for (i = 1; i <= n; i++) {
        if (tolower(line[i]) ~ /^types:/ && line[i] ~ /[[:space:]]deb([[:space:]]|$)/) binary = 1
        if (tolower(line[i]) ~ /^suites:/ && line[i] ~ /[[:space:]]bookworm([[:space:]]|$)/) suite = 1
      }
      if (!binary || !suite) next
      out = ""
      for (i = 1; i <= n; i++) {
        if (tolower(line[i]) ~ /^types:/) line[i] = "Types: deb-src"
        else if (tolower(line[i]) ~ /^suites:/) line[i] = "Suites: bookworm"
        out = out line[i] "\n"
      }
      printf "%s\n", out
    }' "$sources" >>"$work/sources.list.d/debian-src.sources"
done
if ! grep -qs 'deb-src' "$work"/sources.list.d/*; then
  echo "lwip: no Debian 12 entry in the host's apt sources to fetch the source package from" >&2
  exit 1
fi
: >"$work/sources.list"

apt_private=(
  -o "Dir::Etc::sourcelist=$work/sources.list"
  -o "Dir::Etc::sourceparts=$work/sources.list.d"
  -o "Dir::State=$work/state"
  -o "Dir::Cache=$work/cache"
)
# apt downloads as its sandbox user when that user may write the folders.
chmod 755 "$work"
if [ "$(id -u)" -eq 0 ] && id -u _apt >/dev/null 2>&1; then
  chown -R _apt "$work/state/lists" "$work/cache/archives" "$work/download"
fi

echo "lwip: fetching lwip $pinned_version (private apt lists in a scratch folder)"
apt-get "${apt_private[@]}" update -qq
(
  cd "$work/download"
  apt-get "${apt_private[@]}" source -qq --download-only "lwip=$pinned_version" >/dev/null
)
for file in "${!pinned_sha256[@]}"; do
  if ! echo "${pinned_sha256[$file]}  $work/download/$file" | sha256sum --quiet -c -; then
    echo "lwip: $file does not match its recorded checksum" >&2
    exit 1
  fi
done
# Every file was checked against its pinned checksum above (and the archive's
# signature over the lists by apt), so dpkg-source need not look for the
# uploader's key.
dpkg-source -q --no-check -x "$work/download/lwip_$pinned_version.dsc" "$work/tree" >/dev/null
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
echo "lwip: sources ready in $dest"
