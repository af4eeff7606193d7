#!/usr/bin/env bash
# How vellarena-setup chooses its view: an explicit view that cannot start ends with one
# line and exit code 2; without a display the default is the browser view; with one, the
# WebKitGTK window; a second copy exits 0 at once; a copy without its window module beside it
# still runs (the browser view, or the loader's reason when the window is asked for).
#   e2e/ui/view_selection.sh build/dev/vellarena-setup
set -euo pipefail
setup=$(realpath "${1:?usage: view_selection.sh VELLARENA_SETUP}")
work=$(mktemp -d)
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"' EXIT
export HOME=$work XDG_RUNTIME_DIR=$work XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data
fail() { echo "view_selection: $*" >&2; exit 1; }
# The real page starts the installer's start-up steps: every server it may ask is a closed
# port on loopback, so nothing leaves the machine.
closed_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
export VELLARENA_MIRROR="https://127.0.0.1:$closed_port" VELLARENA_HTTPDNS="127.0.0.1:$closed_port" \
  VELLARENA_HTTPDNS_DIRECTORY="127.0.0.1:$closed_port" DO_NOT_TRACK=1

# expect_usage_error NAME TEXT ARGS...: exit code 2 and one line on stderr holding TEXT.
expect_usage_error() {
  local name=$1 text=$2; shift 2
  local code=0
  env -u DISPLAY -u WAYLAND_DISPLAY "$setup" "$@" >"$work/out" 2>"$work/err" || code=$?
  [ "$code" = 2 ] || fail "$name: exit code $code, wanted 2"
  [ "$(wc -l <"$work/err")" = 1 ] || fail "$name: stderr is not one line: $(cat "$work/err")"
  grep -qF -- "$text" "$work/err" || fail "$name: stderr lacks '$text': $(cat "$work/err")"
}
expect_usage_error "window without display" "the window cannot start" --ui=window
expect_usage_error "unknown view" "--ui takes window or browser" --ui=console
busy_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
python3 -c "import socket,time; s=socket.socket(); s.bind(('127.0.0.1', $busy_port)); s.listen(); time.sleep(60)" &
pids+=($!)
until python3 -c "import socket; socket.create_connection(('127.0.0.1', $busy_port))" 2>/dev/null; do sleep 0.1; done
expect_usage_error "port in use" "cannot listen on 127.0.0.1:$busy_port" --ui=browser --ui-port "$busy_port" --no-open

# No display: the browser view, serving the start page behind the token.
env -u DISPLAY -u WAYLAND_DISPLAY "$setup" --no-open >"$work/browser.out" 2>"$work/browser.err" &
pids+=($!)
until grep -q '^UI: ' "$work/browser.out"; do
  kill -0 "${pids[-1]}" 2>/dev/null || fail "browser view ended: $(cat "$work/browser.err")"
  sleep 0.1
done
# What is printed is a private page that forwards to the address with the token.
page=$(sed -n 's|^UI: file://||p' "$work/browser.out")
[[ $page == "$work"/vellarena-ui-*/open.html ]] || fail "forwarding page $page"
[ "$(stat -c %a "$page") $(stat -c %a "$(dirname "$page")")" = "600 700" ] ||
  fail "forwarding page modes: $(stat -c %a "$page") $(stat -c %a "$(dirname "$page")")"
url=$(sed -n 's/.*http-equiv="refresh" content="0;url=\([^"]*\)".*/\1/p' "$page")
[[ $url =~ ^http://127\.0\.0\.1:[0-9]+/[0-9a-f]{32}/app/index\.htm$ ]] || fail "address $url"
curl -sf "$url" | grep -q 'Nimbra安装程序' || fail "the start page is not served"
base=${url%%/app/index.htm}
status=$(curl -s -o /dev/null -w '%{http_code}' "${base%/*}/0123/app/index.htm")
[ "$status" = 403 ] || fail "a wrong token gave $status"
# A second copy while the first runs: nothing shown, exit 0.
code=0
env -u DISPLAY "$setup" --ui=browser --no-open >"$work/second.out" 2>&1 || code=$?
[ "$code" = 0 ] && [ ! -s "$work/second.out" ] || fail "second copy: $code $(cat "$work/second.out")"
kill "${pids[-1]}"; wait "${pids[-1]}" 2>/dev/null || true

# A display: the WebKitGTK window (its web process appears under the program).
WEBKIT_DISABLE_DMABUF_RENDERER=1 GSETTINGS_BACKEND=memory \
  xvfb-run -a -s "-screen 0 1280x1024x24" "$setup" >"$work/window.out" 2>"$work/window.err" &
pids+=($!)
program=""
until [ -n "$program" ] && pgrep -P "$program" -f WebKitWebProcess >/dev/null; do
  kill -0 "${pids[-1]}" 2>/dev/null || fail "window view ended: $(cat "$work/window.err")"
  program=$(pgrep -f -x "$setup" | head -1 || true)
  sleep 0.2
done
pids+=("$program")
! grep -q '^UI: ' "$work/window.out" || fail "the window view printed a browser address"
kill "$program" "${pids[-2]}" 2>/dev/null || true
while pgrep -f -x "$setup" >/dev/null; do sleep 0.1; done

# The window view is a module beside the program. Without it (and with a display named):
# the window asked for ends with the loader's reason; by default the browser view starts.
mkdir "$work/alone"
cp "$setup" "$work/alone/"
alone="$work/alone/$(basename "$setup")"
code=0
DISPLAY=:97 "$alone" --ui=window >"$work/alone.out" 2>"$work/alone.err" || code=$?
[ "$code" = 2 ] && grep -q "the window cannot start: .*vellarena-window.so" "$work/alone.err" ||
  fail "no module, --ui=window: $code $(cat "$work/alone.err")"
# A module in a folder that others can write is never loaded: the window asked for ends
# with the reason.
mkdir "$work/shared"
chmod 1777 "$work/shared"
cp "$setup" "$(dirname "$setup")/vellarena-window.so" "$work/shared/"
code=0
DISPLAY=:97 "$work/shared/$(basename "$setup")" --ui=window >"$work/shared.out" \
  2>"$work/shared.err" || code=$?
[ "$code" = 2 ] && grep -q "the window cannot start: .*can be changed by other users" \
  "$work/shared.err" || fail "module in a shared folder, --ui=window: $code $(cat "$work/shared.err")"
DISPLAY=:97 "$alone" --no-open >"$work/alone.out" 2>"$work/alone.err" &
pids+=($!)
until grep -q '^UI: ' "$work/alone.out"; do
  kill -0 "${pids[-1]}" 2>/dev/null || fail "no module, default view ended: $(cat "$work/alone.err")"
  sleep 0.1
done
echo "view_selection: passed"
