#!/usr/bin/env bash
# Measures the memory, CPU time and wake-ups of Korvane and of the smallest program of its design
# side by side. See footprint.py --help, or the README's Performance section.
set -euo pipefail
exec python3 "$(dirname "$0")/footprint.py" "$@"
