#!/usr/bin/env bash
# The map installer in the WebKitGTK window under Xvfb: the map's background (the demo
# map's landscape, with its sun) fills the window although the document reaches no
# network, since the installer hands the fetched image to the page.
#   e2e/ui/installer_map_window.sh VELLARENA_SETUP VELLARENA_MIRROR
set -euo pipefail
setup=$(realpath "${1:?usage: installer_map_window.sh VELLARENA_SETUP VELLARENA_MIRROR}")
mirror=$(realpath "${2:?usage: installer_map_window.sh VELLARENA_SETUP VELLARENA_MIRROR}")
work=$(mktemp -d)
shots=${UI_SHOT_DIR:-$work}
mirror_pid=
trap '[ -z "$mirror_pid" ] || kill "$mirror_pid" 2>/dev/null || true; rm -rf "$work"' EXIT

"$mirror" demo "$work/cat" >/dev/null
coproc MIRROR { exec "$mirror" serve "$work/cat" --port 0 --tls --ca-out "$work/ca.pem" \
  --log "$work/mirror.log"; }
mirror_pid=$MIRROR_PID
read -r -t 30 base <&"${MIRROR[0]}"
port=${base##*:}
home=$work/home
mkdir -p "$home/Desktop" "$home/.config" "$home/.local/share" "$home/run" "$home/tmp"
chmod 700 "$home/run"
export HOME=$home XDG_CONFIG_HOME=$home/.config XDG_DATA_HOME=$home/.local/share \
  XDG_RUNTIME_DIR=$home/run TMPDIR=$home/tmp VELLARENA_MIRROR=$base \
  VELLARENA_CA_BUNDLE=$work/ca.pem VELLARENA_HTTPDNS=127.0.0.1:$port \
  VELLARENA_HTTPDNS_DIRECTORY=127.0.0.1:$port DO_NOT_TRACK=1 \
  WEBKIT_DISABLE_DMABUF_RENDERER=1 GSETTINGS_BACKEND=memory SHOT=$shots/window-map.png

# Screenshots until the sun's colour covers a part of the screen (or 30 s have passed).
xvfb-run -a -s "-screen 0 1280x1024x24" bash -c '
  "$0" --ui=window --setup vellarena_setup@1001.exe >/dev/null 2>&1 &
  pid=$!
  share=0
  for _ in $(seq 1 60); do
    sleep 0.5
    import -window root "$SHOT" 2>/dev/null || continue
    share=$(convert "$SHOT" -fuzz 3% -fill black +opaque "rgb(255,214,120)" \
      -fill white -opaque "rgb(255,214,120)" -format "%[fx:mean]" info:)
    awk "BEGIN { exit !($share > 0.003) }" && break
  done
  kill "$pid"
  wait "$pid" 2>/dev/null
  echo "share of the sun colour: $share"
  awk "BEGIN { exit !($share > 0.003) }"
' "$setup" || { echo "installer_map_window: no map background in $shots/window-map.png" >&2; exit 1; }
grep -q "GET /images/background.png 200" "$work/mirror.log" ||
  { echo "installer_map_window: the background was not fetched" >&2; exit 1; }
echo "installer_map_window: passed"
