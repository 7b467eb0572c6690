#!/usr/bin/env bash
# Sets everything up (scripts/setup.sh) and runs the quick-start example.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/setup.sh"
cd "$root"
exec .venv/bin/python examples/quickstart.py "$@"
