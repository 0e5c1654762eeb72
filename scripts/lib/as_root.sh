# shellcheck shell=bash
# as_root_or_sudo NAME "$0" "$@": returns in a root shell; for anyone else it
# runs the script again through sudo, keeping the settings the scripts read
# (SANITIZE, TSAN, BUILD, BUILD_ONLY), or says what to do when there is no sudo. Source
# it from a script's top and call it before anything else runs.
as_root_or_sudo() {
  local name=$1
  shift
  [ "$(id -u)" -eq 0 ] && return 0
  if command -v sudo >/dev/null 2>&1; then
    echo "$name: needs root (namespaces, TUN devices, routes): asking sudo" >&2
    exec sudo env SANITIZE="${SANITIZE:-0}" TSAN="${TSAN:-0}" BUILD="${BUILD:-}" \
      BUILD_ONLY="${BUILD_ONLY:-0}" "$@"
  fi
  echo "$name: run me as root: it makes namespaces, TUN devices and routes (no sudo here: su -c '$*')" >&2
  exit 1
}
