#!/usr/bin/env bash
# The Debian package: built with CPack, clean under lintian, installed and
# purged with dpkg in a private mount namespace whose system folders are
# overlays, so the host stays as it was. After the purge nothing of ours is
# left but the logs in the working directory.
set -uo pipefail
. "$(dirname "$0")/lib.sh"
zt_init "$1"
zt_skip_in_sanitizer_build "the package is made from the release build"

for tool in cpack dpkg dpkg-deb unshare; do
  command -v "$tool" >/dev/null || { zt_log "SKIP: $tool is missing"; exit 77; }
done
grep -qw overlay /proc/filesystems || { zt_log "SKIP: no overlay file system"; exit 77; }

root=$ZT_VERSION_ROOT
host_before=$(ls -d /lib/systemd/system/velzark-srv@.service "$root" /usr/share/doc/velzark 2>/dev/null)
zt_log "building the package"
(cd "$ZT_TMP" && cpack --config "$ZT_BUILD/CPackConfig.cmake" -B "$ZT_TMP/pkg" >"$ZT_TMP/cpack.log" 2>&1) ||
  { cat "$ZT_TMP/cpack.log" >&2; zt_fail "cpack failed"; }
deb=$(ls "$ZT_TMP"/pkg/velzark_*.deb 2>/dev/null | head -n1)
[ -n "$deb" ] || zt_fail "no package was made"

contents=$(dpkg-deb -c "$deb")
for path in ".$root/bin/velzark" ".$root/var/" \
  "./lib/systemd/system/velzark-srv@.service" "./usr/share/doc/velzark/copyright"; do
  grep -q " $(zt_re "$path")\$" <<<"$contents" || zt_fail "the package lacks $path"
done
depends=$(dpkg-deb -f "$deb" Depends)
for dep in iproute2 net-tools nftables libssl3 libnice10; do
  grep -qw "$dep" <<<"$depends" || zt_fail "Depends lacks $dep: $depends"
done

if command -v lintian >/dev/null; then
  lintian --no-tag-display-limit "$deb" >"$ZT_TMP/lintian.log" 2>&1
  if grep -q '^E:' "$ZT_TMP/lintian.log"; then
    cat "$ZT_TMP/lintian.log" >&2
    zt_fail "lintian reports errors"
  fi
  zt_log "lintian: no errors ($(grep -c '^W:' "$ZT_TMP/lintian.log") warnings)"
fi

# Install, enable an instance as systemctl would, leave run-time files and
# logs behind as a running service would, then purge.
cat >"$ZT_TMP/in-namespace.sh" <<'SCRIPT'
set -eu
tmp=$1 deb=$2 root=$3
n=0
for dir in /opt /lib/systemd/system /etc/systemd/system /usr/share/doc /usr/share/lintian/overrides /var/lib/dpkg; do
  n=$((n + 1))
  mkdir -p "$tmp/ov/u$n" "$tmp/ov/w$n" "$dir"
  mount -t overlay "ov$n" -o "lowerdir=$dir,upperdir=$tmp/ov/u$n,workdir=$tmp/ov/w$n" "$dir"
done
dpkg -i "$deb" >"$tmp/dpkg-install.log" 2>&1 || { cat "$tmp/dpkg-install.log"; exit 10; }
test -x "$root/bin/velzark" || exit 11
test -d "$root/var" || exit 12
test "$(stat -c %a "$root/var")" = 755 || exit 13
test -f /lib/systemd/system/velzark-srv@.service || exit 14
if command -v systemd-analyze >/dev/null && test -x "$root/bin/velzark_srv"; then
  systemd-analyze verify /lib/systemd/system/velzark-srv@demo.service >"$tmp/verify.log" 2>&1 || { cat "$tmp/verify.log"; exit 15; }
fi
mkdir -p /etc/systemd/system/multi-user.target.wants
ln -sf /lib/systemd/system/velzark-srv@.service /etc/systemd/system/multi-user.target.wants/velzark-srv@demo.service
for f in velzark.pid velzark_srv.pid velzark_status.json velzark_stdout.txt velzark_access_log-20261215.txt; do
  echo x >"$root/var/$f"
done
dpkg --purge velzark >"$tmp/dpkg-purge.log" 2>&1 || { cat "$tmp/dpkg-purge.log"; exit 20; }
left=$(cd /opt && find ./velzark 2>/dev/null | sort | tr '\n' ' ')
expect="./velzark ./velzark/${root##*/} ./velzark/${root##*/}/var ./velzark/${root##*/}/var/velzark_access_log-20261215.txt ./velzark/${root##*/}/var/velzark_stdout.txt "
test "$left" = "$expect" || { echo "left in /opt: $left"; exit 21; }
test ! -e /lib/systemd/system/velzark-srv@.service || exit 22
test ! -e /etc/systemd/system/multi-user.target.wants/velzark-srv@demo.service || exit 23
test ! -e /usr/share/doc/velzark || exit 24
! dpkg -s velzark >/dev/null 2>&1 || exit 25
SCRIPT
unshare --mount --propagation private -- bash "$ZT_TMP/in-namespace.sh" "$ZT_TMP" "$deb" "$root" >"$ZT_TMP/ns.log" 2>&1
rc=$?
[ "$rc" -eq 0 ] || { cat "$ZT_TMP/ns.log" >&2; zt_fail "install and purge: step $rc failed"; }
[ "$(ls -d /lib/systemd/system/velzark-srv@.service "$root" /usr/share/doc/velzark 2>/dev/null)" = "$host_before" ] ||
  zt_fail "the host's own folders were touched"
zt_pass
