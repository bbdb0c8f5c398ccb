#!/usr/bin/env bash
# Installs what is missing, builds the connector and runs it with the given
# arguments (configuration comes from options and the environment).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
"$here/scripts/build.sh" >&2
exec "$here/${BUILD_DIR:-build}/connector" "$@"
