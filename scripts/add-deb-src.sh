#!/usr/bin/env bash
# Adds source-package lines (deb-src) for Debian 12 and its security updates when the package
# lists know no curl source yet, and reads the lists again; `apt-get source` needs them.
set -euo pipefail
if apt-cache showsrc --only-source curl 2>/dev/null | grep -q '^Version:'; then exit 0; fi
if [ "$(id -u)" -ne 0 ]; then
  echo "no deb-src lines for bookworm (run as root to add them)" >&2
  exit 1
fi
cat >/etc/apt/sources.list.d/connector-deb-src.sources <<'SOURCES'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SOURCES
apt-get update -q
