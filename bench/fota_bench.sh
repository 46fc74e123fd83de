#!/usr/bin/env bash
# fotacreate1 and fotacreate2 --pac beside bsdiff on the same inputs.
set -euo pipefail
exec /usr/bin/python3 "$(dirname "$0")/fota_bench.py" "$@"
