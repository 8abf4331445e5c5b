#!/usr/bin/env bash
# Runs a Windows GUI test program under Wine, inside a virtual X display when there is none.
set -euo pipefail
if [ -n "${DISPLAY:-}" ]; then
  exec wine "$@"
fi
exec xvfb-run -a -s "-screen 0 1024x768x24" wine "$@"
