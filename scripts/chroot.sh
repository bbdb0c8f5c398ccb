#!/usr/bin/env bash
# A Debian release other than the build host's, as a chroot, to run the connector on.
#
#   scripts/chroot.sh prepare DIR    makes DIR a minimal root of CHROOT_SUITE (default trixie)
#                                    with debootstrap from CHROOT_MIRROR, once: a DIR that is
#                                    complete is left as it is
#   scripts/chroot.sh copy DIR DEST  prepares DIR, then copies it to DEST (a fresh directory),
#                                    a root to change without touching DIR
#   scripts/chroot.sh install-deb DIR DEST DEB
#                                    copy, then installs the package DEB in DEST with dpkg and
#                                    the dependencies it lacks with apt-get from the mirror
#                                    (their files are kept in DIR.debs for the next time)
#
# Root only. Nothing is mounted: the programs run in these roots need neither /proc nor /sys.
# Fails (exit 1) with the reason when the mirror cannot be reached.
set -euo pipefail

suite=${CHROOT_SUITE:-trixie}
mirror=${CHROOT_MIRROR:-http://deb.debian.org/debian}

fail() { printf 'chroot: %s\n' "$*" >&2; exit 1; }

prepare() {
  local dir=$1
  [ "$(id -u)" -eq 0 ] || fail "making a chroot needs root"
  command -v debootstrap >/dev/null || fail "debootstrap is not installed (scripts/install-deps.sh test)"
  mkdir -p "$(dirname "$dir")"
  # One maker at a time; the others wait for it and find the root complete.
  exec 9>"$dir.lock"
  flock 9
  if [ -f "$dir/.complete-$suite" ]; then
    return 0
  fi
  rm -rf "$dir"
  local started=$SECONDS log="$dir.log"
  printf 'chroot: making a %s root in %s from %s\n' "$suite" "$dir" "$mirror" >&2
  if ! debootstrap --variant=minbase "$suite" "$dir" "$mirror" >"$log" 2>&1; then
    tail -n 20 "$log" >&2
    rm -rf "$dir"
    fail "debootstrap of $suite from $mirror failed (is the mirror reachable?); log: $log"
  fi
  # The roots are for tests on loopback: no services may start in them.
  printf '#!/bin/sh\nexit 101\n' >"$dir/usr/sbin/policy-rc.d"
  chmod +x "$dir/usr/sbin/policy-rc.d"
  # Only the package lists are kept: copies of the root are made often.
  chroot "$dir" apt-get clean
  touch "$dir/.complete-$suite"
  printf 'chroot: %s root ready in %d s\n' "$suite" "$((SECONDS - started))" >&2
}

copy() {
  prepare "$1"
  exec 9>&-
  [ ! -e "$2" ] || [ -z "$(ls -A "$2")" ] || fail "$2 is not empty"
  mkdir -p "$2"
  cp -a "$1/." "$2/"
}

install_deb() {
  local dir=$1 root=$2 deb=$3
  [ -f "$deb" ] || fail "$deb is not a file"
  copy "$dir" "$root"
  local cache="$dir.debs" archives="$root/var/cache/apt/archives"
  mkdir -p "$cache"
  find "$cache" -maxdepth 1 -name '*.deb' -exec cp -t "$archives" {} +
  cp "$deb" "$root/tmp/package.deb"
  export DEBIAN_FRONTEND=noninteractive
  if ! chroot "$root" dpkg -i /tmp/package.deb >"$root/tmp/dpkg.log" 2>&1; then
    # Missing dependencies leave the package unconfigured; apt-get brings them and finishes it.
    chroot "$root" apt-get install -f -y -q --no-install-recommends \
      || { cat "$root/tmp/dpkg.log" >&2; fail "the dependencies of $deb could not be installed"; }
  fi
  find "$archives" -maxdepth 1 -name '*.deb' -exec cp -n -t "$cache" {} +
  # shellcheck disable=SC2016 # dpkg-query's own fields
  chroot "$root" dpkg-query -W -f='${Package} ${Version} ${Status}\n' "$(dpkg-deb -f "$deb" Package)"
}

case "${1:-}" in
  prepare)
    [ $# -eq 2 ] || fail "usage: $0 prepare DIR"
    prepare "$2"
    ;;
  copy)
    [ $# -eq 3 ] || fail "usage: $0 copy DIR DEST"
    copy "$2" "$3"
    ;;
  install-deb)
    [ $# -eq 4 ] || fail "usage: $0 install-deb DIR DEST DEB"
    install_deb "$2" "$3" "$4"
    ;;
  *)
    fail "usage: $0 prepare DIR | copy DIR DEST | install-deb DIR DEST DEB"
    ;;
esac
