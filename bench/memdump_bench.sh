#!/usr/bin/env bash
# memdump over --uart and from an offline image, beside raw copies.
set -euo pipefail
exec /usr/bin/python3 "$(dirname "$0")/memdump_bench.py" "$@"
