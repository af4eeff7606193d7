#!/usr/bin/env bash
# WebKitGTK window view under Xvfb: the test page's self-test round trip, a screenshot of
# the window that must not be blank, the page's close button ending the program, and no
# request from the document to the network (a local HTTP server stands in for the network
# and must see nothing).
#   e2e/ui/window_view.sh build/dev/tests/ui/ui_test_host
set -euo pipefail
host=${1:?usage: window_view.sh UI_TEST_HOST}
work=$(mktemp -d)
shots=${UI_SHOT_DIR:-$work}
trap 'kill "$probe_pid" 2>/dev/null || true; rm -rf "$work"' EXIT

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
python3 -m http.server "$port" --bind 127.0.0.1 --directory "$work" >"$work/probe.log" 2>&1 &
probe_pid=$!
# The probe must answer before the page tries it, or "no request" would prove nothing.
until curl -s -o /dev/null "http://127.0.0.1:$port/"; do sleep 0.1; done
: >"$work/probe.log"

WEBKIT_DISABLE_DMABUF_RENDERER=1 GSETTINGS_BACKEND=memory \
  xvfb-run -a -s "-screen 0 1280x1024x24" \
  "$host" --ui=window --selftest --close --shot "$shots/window-view.png" \
  --probe "http://127.0.0.1:$port/probe" --folder-answer /tmp/游戏 | tee "$work/out.log"

grep -q '^screenshot ' "$work/out.log"
grep -qx 'focus' "$work/out.log" || { echo "window_view: no focus report" >&2; exit 1; }
grep -qx 'closed' "$work/out.log" || { echo "window_view: the close button did not close" >&2; exit 1; }
if grep -q 'GET /probe' "$work/probe.log"; then
  echo "window_view: the document reached the network:" >&2
  cat "$work/probe.log" >&2
  exit 1
fi
echo "window_view: passed"
