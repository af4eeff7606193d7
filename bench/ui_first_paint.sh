#!/usr/bin/env bash
# Time from process start to the first paint of the test page, and the memory of every
# process that shows it, for both views: the WebKitGTK window (program + WebKit's web and
# network processes, under Xvfb) and the browser view (program + headless Chromium).
#   bench/ui_first_paint.sh [build dir, default build/release] [runs, default 5]
# Needs the ui_test_host target (cmake --build --preset release --target ui_test_host).
set -euo pipefail
build=${1:-build/release}
runs=${2:-5}
host=$(realpath "$build/tests/ui/ui_test_host")
work=$(mktemp -d)
xvfb=""
trap '[ -n "$xvfb" ] && kill $xvfb; rm -rf "$work"' EXIT

# Sums RSS and PSS (kB) over the given processes and all their descendants.
tree_memory() {
  local all=" $* " changed=1
  while [ $changed = 1 ]; do
    changed=0
    while read -r pid ppid; do
      if [[ $all == *" $ppid "* && $all != *" $pid "* ]]; then all+="$pid "; changed=1; fi
    done < <(ps -e -o pid=,ppid=)
  done
  local rss=0 pss=0 pid
  for pid in $all; do
    [ -r "/proc/$pid/smaps_rollup" ] || continue
    rss=$((rss + $(awk '/^Rss:/ {print $2}' "/proc/$pid/smaps_rollup" 2>/dev/null || echo 0)))
    pss=$((pss + $(awk '/^Pss:/ {print $2}' "/proc/$pid/smaps_rollup" 2>/dev/null || echo 0)))
  done
  echo "$rss $pss"
}

# wait_paint FILE PID: the milliseconds the host printed at the first paint.
wait_paint() {
  until grep -q '^first-paint-ms ' "$1"; do
    kill -0 "$2" 2>/dev/null || { echo "bench: the host ended early" >&2; cat "$1" >&2; exit 1; }
    sleep 0.05
  done
  sed -n 's/^first-paint-ms //p' "$1"
}

run_window() {
  local out=$work/window.out t0 ms
  t0=$(date +%s%N)
  WEBKIT_DISABLE_DMABUF_RENDERER=1 GSETTINGS_BACKEND=memory "$host" --ui=window --bench "$t0" --stay >"$out" 2>/dev/null &
  local pid=$!
  ms=$(wait_paint "$out" $pid)
  echo "$ms $(tree_memory $pid)"
  kill $pid; wait $pid 2>/dev/null || true
}

run_browser() {
  local out=$work/browser.out t0 ms
  t0=$(date +%s%N)
  env -u DISPLAY "$host" --ui=browser --no-open --bench "$t0" --stay >"$out" 2>/dev/null &
  local pid=$!
  local url="" page=""
  # The printed page forwards to the address with the token; the browser gets the address.
  until [[ $url == http*app/test.htm ]]; do
    page=$(sed -n 's|^UI: file://||p' "$out")
    [ -n "$page" ] && url=$(sed -n 's/.*http-equiv="refresh" content="0;url=\([^"]*\)".*/\1/p' "$page")
    sleep 0.01
  done
  chromium --headless --no-sandbox --disable-gpu --disable-quic --no-first-run \
    --disable-background-networking --disable-component-update --disable-sync \
    --user-data-dir="$work/profile-$RANDOM" --window-size=640,420 \
    "$url" >/dev/null 2>&1 &
  local browser=$!
  ms=$(wait_paint "$out" $pid)
  echo "$ms $(tree_memory $pid $browser)"
  kill $browser $pid; wait $browser $pid 2>/dev/null || true
}

# median of the numbers on stdin
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

# One X server for every window run, so that its start is not counted.
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" 2>/dev/null &
xvfb=$!
until [ -s "$work/display" ]; do sleep 0.05; done
for view in window browser; do
  : >"$work/$view.txt"
  for _ in $(seq "$runs"); do
    if [ $view = window ]; then
      DISPLAY=:$(cat "$work/display") run_window >>"$work/$view.txt"
    else
      run_browser >>"$work/$view.txt"
    fi
  done
done

printf '%-8s %16s %14s %14s\n' view first-paint-ms RSS-MB PSS-MB
for view in window browser; do
  ms=$(cut -d' ' -f1 "$work/$view.txt" | median)
  rss=$(cut -d' ' -f2 "$work/$view.txt" | median)
  pss=$(cut -d' ' -f3 "$work/$view.txt" | median)
  printf '%-8s %16s %14s %14s\n' $view "$ms" $((rss / 1024)) $((pss / 1024))
  eval "${view}_ms=$ms ${view}_pss=$pss"
done
awk -v a="$window_ms" -v b="$browser_ms" -v c="$window_pss" -v d="$browser_pss" \
  'BEGIN { printf "window/browser: first paint %.2fx, PSS %.2fx (medians of '"$runs"' runs)\n", a/b, c/d }'
