#!/usr/bin/env bash
# The benchmark, on a namespace test host of its own: bench/run.sh BUILD_DIR [--short]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
shift || true
exec "$here/tests/netns-run.sh" python3 "$here/bench/run.py" "$build" "$@"
