#!/usr/bin/env bash
# Checks that an executable is fully static and that no name service (NSS) code of glibc can
# run in it: it must ask for no program interpreter and need no shared library (its program
# headers and dynamic section, read with readelf, so that an executable of any architecture is
# checked here, an arm64 one on x86-64 too), and its symbol table (so the
# executable must not be stripped) must hold none of glibc's lookups that go through NSS, nor
# the NSS machinery itself. In a static executable those would load the host's NSS modules,
# built for another glibc, into the process.
# Usage: scripts/check-static.sh EXECUTABLE
set -uo pipefail
[ $# -eq 1 ] || { echo "usage: $0 EXECUTABLE" >&2; exit 2; }
exe=$1
[ -x "$exe" ] || { echo "check-static: $exe: not an executable" >&2; exit 1; }

bad=0
headers=$(LC_ALL=C readelf -lW "$exe" 2>&1) ||
  { echo "check-static: $exe: not an ELF executable readelf reads" >&2; exit 1; }
dynamic=$({ grep -E 'Requesting program interpreter' <<<"$headers"
  LC_ALL=C readelf -dW "$exe" 2>&1 | grep -E '\(NEEDED\)'; } || true)
if [ -n "$dynamic" ]; then
  echo "check-static: $exe is dynamic:" >&2
  sed 's/^ */  /' <<<"$dynamic" >&2
  bad=1
fi

symbols=$(nm "$exe" 2>/dev/null | awk '{print $NF}')
if [ -z "$symbols" ]; then
  echo "check-static: $exe has no symbol table to check" >&2
  exit 1
fi
# The lookups (and their reentrant and glibc-internal forms), and the NSS machinery.
nss='^(getaddrinfo|gethostbyname[0-9a-z_]*|gethostbyaddr[0-9a-z_]*|getpwnam[0-9a-z_]*|getpwuid[0-9a-z_]*|getgrnam[0-9a-z_]*|getgrgid[0-9a-z_]*|getservbyname[0-9a-z_]*|getservbyport[0-9a-z_]*|getnameinfo|__nss_[0-9a-z_]+|_nss_[0-9a-z_]+)$'
found=$(grep -E "$nss" <<<"$symbols" | sort -u)
if [ -n "$found" ]; then
  echo "check-static: $exe holds name service code:" >&2
  sed 's/^/  /' <<<"$found" >&2
  bad=1
fi
[ "$bad" -eq 0 ] && echo "check-static: $exe is static and holds no name service code"
exit "$bad"
