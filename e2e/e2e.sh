#!/usr/bin/env bash
# Black-box tests of the built programs, as a new user would run them: the local mirror
# serves a demo catalogue over HTTPS with its own CA, and vellarena-setup installs from it
# into a temporary HOME. Usage: e2e/e2e.sh BUILD_DIR [CASE...]
set -uo pipefail

build=$(cd "${1:?usage: e2e.sh BUILD_DIR [CASE...]}" && pwd)
shift
mirror_bin=$build/tools/mirror/vellarena-mirror
setup_bin=$build/vellarena-setup
work=$(mktemp -d /tmp/vellarena-e2e.XXXXXX)
mirror_pid=
failures=0
extra_env=()

cleanup() {
  stop_mirror
  [ -n "${KEEP:-}" ] && echo "kept $work" || rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "    FAIL: $*"
  failures=$((failures + 1))
  case_failed=1
}

expect_eq() {  # what got want
  [ "$2" = "$3" ] || fail "$1: got '$2', want '$3'"
}

# make_catalogue NAME [demo options] -> $work/NAME
make_catalogue() {
  local name=$1
  shift
  "$mirror_bin" demo "$work/$name" "$@" >/dev/null || fail "demo catalogue $name"
}

# start_mirror CATALOGUE [serve options]: sets base, port, log
start_mirror() {
  local catalogue=$1
  shift
  log=$work/mirror-$RANDOM.log
  : >"$log"
  coproc MIRROR { exec "$mirror_bin" serve "$work/$catalogue" --port 0 --tls \
    --ca-out "$work/ca.pem" --log "$log" "$@"; }
  mirror_pid=$MIRROR_PID
  read -r -t 30 base <&"${MIRROR[0]}" || { fail "mirror did not start"; return 1; }
  port=${base##*:}
}

stop_mirror() {
  if [ -n "$mirror_pid" ]; then
    kill "$mirror_pid" 2>/dev/null
    wait "$mirror_pid" 2>/dev/null
    mirror_pid=
  fi
}

# new_home: a fresh HOME with its XDG folders and a desktop folder
new_home() {
  home=$work/home-$RANDOM
  mkdir -p "$home/Desktop" "$home/.config" "$home/.local/share" "$home/run" "$home/tmp"
  chmod 700 "$home/run"
}

# setup_env: the environment of an installer run against the mirror, in a test HOME
setup_env() {
  env_args=(HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share"
    XDG_RUNTIME_DIR="$home/run" TMPDIR="$home/tmp"
    VELLARENA_MIRROR="$base" VELLARENA_CA_BUNDLE="${ca_bundle-$work/ca.pem}"
    VELLARENA_HTTPDNS="127.0.0.1:$port" VELLARENA_HTTPDNS_DIRECTORY="127.0.0.1:$port"
    ${extra_env[@]+"${extra_env[@]}"})
}

# run_setup [options]: runs the installer; sets rc, out, err
run_setup() {
  out=$work/out-$RANDOM
  err=$out.err
  setup_env
  env "${env_args[@]}" "$setup_bin" "$@" >"$out" 2>"$err"
  rc=$?
}

# start_setup [options]: starts the installer in the background; sets setup_pid
start_setup() {
  setup_env
  env "${env_args[@]}" "$setup_bin" "$@" >"$work/background.out" 2>&1 &
  setup_pid=$!
}

# No download, partial download or resume record next to the installation folder.
expect_no_leftovers() {
  local left
  left=$(find "$home/Games" -maxdepth 1 -type f 2>/dev/null
    find "$home/Games/.vellarena-$(id -u)" -type f 2>/dev/null)
  [ -z "$left" ] || fail "downloads left behind: $left"
}

case_platform_only() {
  make_catalogue cat
  start_mirror cat
  new_home
  run_setup --unattended --accept-terms --setup "vellarena_setup@1001.exe" --channel e2e
  expect_eq "exit code" "$rc" 0
  local dir=$home/Games/vellarena
  [ -x "$dir/Platform.exe" ] || fail "Platform.exe not installed"
  expect_eq "channel file" "$(cat "$dir/config/platform/channel.dat" 2>/dev/null)" e2e
  [ ! -e "$dir/Games" ] || fail "game package unpacked although not chosen"
  ls "$home/Desktop"/*.desktop >/dev/null 2>&1 || fail "no map shortcut on the desktop"
  expect_no_leftovers
  stop_mirror
}

case_with_game_package() {
  make_catalogue cat
  start_mirror cat
  new_home
  run_setup --unattended --accept-terms --with-game --dir "$home/Games/vellarena"
  expect_eq "exit code" "$rc" 0
  local dir=$home/Games/vellarena
  [ -x "$dir/Platform.exe" ] || fail "Platform.exe not installed"
  [ -f "$dir/Games/q7/2.0/game/Editor.exe" ] || fail "game package not unpacked below Games/q7/2.0/game"
  [ -f "$home/Desktop/Q7编辑器 2.0.desktop" ] || fail "no editor shortcut"
  local handler
  handler=$(HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" \
    xdg-mime query default x-scheme-handler/q7editor 2>/dev/null)
  [ -n "$handler" ] || fail "q7editor handler not registered"
  [ ! -e "$dir/config/platform/channel.dat" ] || fail "channel file without --channel"
  expect_no_leftovers
  stop_mirror
}

# start_slow_game_install: a large, rate-limited game package being downloaded by an
# installer in the background (setup_pid); returns once its resume record exists (in the
# private folder beside the installation folder).
zip=game_produp5_release_2.0.0.1.zip
private=".vellarena-$(id -u)"
start_slow_game_install() {
  make_catalogue big --game-padding 48000000
  start_mirror big --rate 6000000
  new_home
  start_setup --unattended --accept-terms --with-game
  for _ in $(seq 1 150); do
    [ -f "$home/Games/$private/$zip.cfg" ] && break
    sleep 0.1
  done
}

case_kill_and_resume() {
  start_slow_game_install
  sleep 1
  # A second copy while the first runs prints one line and exits 0.
  run_setup --unattended --accept-terms --with-game
  expect_eq "second instance exit code" "$rc" 0
  expect_eq "second instance output lines" "$(wc -l <"$out")" 1
  kill -9 "$setup_pid"
  wait "$setup_pid" 2>/dev/null
  [ -f "$home/Games/$private/$zip.cfg" ] || fail "no resume record after the kill"
  # The mirror logs the killed transfers once it notices the client is gone.
  local seen=-1 now
  for _ in $(seq 1 20); do
    now=$(grep -c "GET /editor/game_package/$zip" "$log")
    [ "$now" -gt 0 ] && [ "$now" = "$seen" ] && break
    seen=$now
    sleep 0.3
  done
  local before
  before=$(wc -l <"$log")
  run_setup --unattended --accept-terms --with-game
  expect_eq "exit code after restart" "$rc" 0
  [ -f "$home/Games/vellarena/Games/q7/2.0/game/Editor.exe" ] || fail "not unpacked after resume"
  local resumed
  resumed=$(tail -n +"$((before + 1))" "$log" | grep "GET /editor/game_package/$zip" |
    grep -v -c 'bytes=0-')
  [ "$resumed" -gt 0 ] || fail "the restart did not resume past byte 0"
  tail -n +"$((before + 1))" "$log" | grep "GET /editor/game_package/$zip" |
    grep -q 'bytes=0-' && fail "the restart fetched the package from byte 0 again"
  stop_mirror
}

case_interrupt_and_resume() {
  start_slow_game_install
  sleep 1
  kill -TERM "$setup_pid"
  wait "$setup_pid"
  expect_eq "exit code after SIGTERM" "$?" 130
  [ -f "$home/Games/$private/$zip.cfg" ] && [ -f "$home/Games/$private/$zip.downloading" ] ||
    fail "the partial download and its record were not kept"
  run_setup --unattended --accept-terms --with-game
  expect_eq "exit code of the next run" "$rc" 0
  [ -f "$home/Games/vellarena/Games/q7/2.0/game/Editor.exe" ] || fail "not unpacked"
  expect_no_leftovers
  stop_mirror
}

case_checksum_fails_twice() {
  make_catalogue corrupt --corrupt-md5
  start_mirror corrupt
  new_home
  run_setup --unattended --accept-terms
  expect_eq "exit code" "$rc" 7
  local starts
  starts=$(grep -c 'GET /4/pf/files/vellarena-2.0.51.23078.exe 206 bytes=0-' "$log")
  expect_eq "downloads of the setup program" "$starts" 2
  [ ! -e "$home/Games/vellarena/Platform.exe" ] || fail "installed despite the bad checksum"
  stop_mirror
}

case_setup_fails() {
  make_catalogue cat
  start_mirror cat
  new_home
  # The stand-in setup program ends with exit code 3; the rest of the run still happens.
  extra_env=(VELLARENA_STANDIN_EXIT=3)
  run_setup --unattended --accept-terms --with-game
  extra_env=()
  expect_eq "exit code" "$rc" 8
  [ -f "$home/Games/vellarena/Games/q7/2.0/game/Editor.exe" ] || fail "game package not unpacked"
  expect_no_leftovers
  stop_mirror
}

case_manifest_not_json() {
  make_catalogue bad --bad-manifest
  start_mirror bad
  new_home
  run_setup --unattended --accept-terms --json "$base/4/pf/ver/latest_platform_installer.json"
  expect_eq "exit code" "$rc" 3
  # The installation folder this run created stays only when something was put in it.
  [ ! -e "$home/Games" ] || fail "empty installation folder left behind"
  stop_mirror
}

# A game package of chained symbolic links: refused, naming the entry, and nothing
# outside the installation is touched.
case_link_chain_package() {
  make_catalogue chain --hostile-package link-chain
  start_mirror chain
  new_home
  echo mine >"$home/keep.txt"
  run_setup --unattended --accept-terms --with-game
  expect_eq "exit code" "$rc" 9
  grep -q 'l0: symbolic links are not allowed' "$err" || fail "the entry is not named: $(cat "$err")"
  local dir=$home/Games/vellarena
  [ -x "$dir/Platform.exe" ] || fail "Platform.exe not installed"
  [ ! -e "$dir/Games/q7/2.0/game" ] && [ ! -L "$dir/Games/q7/2.0/game" ] ||
    fail "a game folder was made from the hostile package"
  expect_eq "file outside" "$(cat "$home/keep.txt")" mine
  [ -z "$(find "$dir" -type l)" ] || fail "links unpacked: $(find "$dir" -type l)"
  stop_mirror
}

# A relative --dir is taken from the current folder at the start.
case_relative_folder() {
  make_catalogue cat
  start_mirror cat
  new_home
  mkdir -p "$home/here"
  # Started by a relative path to a program folder with the helper: the program enters
  # its own folder only after the paths were made absolute, so the helper beside the
  # program is found, --dir still means ./vellarena of the folder it was started in, and
  # a relative CA bundle is still found.
  local saved=$setup_bin
  helper_folder
  setup_bin=../../${setup_bin#"$work"/}
  ca_bundle=../../ca.pem
  (cd "$home/here" && run_setup --unattended --accept-terms --dir vellarena &&
    echo "$rc" >"$work/rc")
  setup_bin=$saved
  unset ca_bundle
  expect_eq "exit code" "$(cat "$work/rc")" 0
  [ -x "$home/here/vellarena/Platform.exe" ] || fail "not installed into ./vellarena"
  fetched_by_helper "$log" || fail "the helper beside the program was not used: $(cat "$log")"
  local left
  left=$(find "$home/here" -maxdepth 1 -type f)
  [ -z "$left" ] || fail "files left behind: $left"
  stop_mirror
}

# SIGINT before anything was downloaded: the message claims nothing that is not true.
case_interrupt_before_download() {
  make_catalogue cat
  start_mirror cat
  stop_mirror
  new_home
  start_setup --unattended --accept-terms --retries 3
  for _ in $(seq 1 300); do
    grep -q reconnecting "$work/background.out" && break
    sleep 0.1
  done
  kill -INT "$setup_pid"
  wait "$setup_pid"
  expect_eq "exit code" "$?" 130
  err=$work/background.out
  grep -q 'nothing had been downloaded yet' "$err" || fail "wrong message: $(tail -1 "$err")"
  grep -q 'kept' "$err" && fail "claims downloads are kept"
  [ ! -e "$home/Games/vellarena" ] || fail "empty installation folder left behind"
}

# SIGTERM while the setup program runs: it is waited for, nothing starts after it, and
# the downloads stay for the next run.
case_interrupt_during_setup() {
  make_catalogue cat
  start_mirror cat
  new_home
  extra_env=(VELLARENA_STANDIN_STEP_MS=300)
  start_setup --unattended --accept-terms --with-game
  extra_env=()
  local dir=$home/Games/vellarena
  for _ in $(seq 1 300); do
    [ -f "$dir/setup-switches.txt" ] && break
    sleep 0.1
  done
  kill -TERM "$setup_pid"
  wait "$setup_pid"
  expect_eq "exit code" "$?" 130
  err=$work/background.out
  grep -q "waiting for the platform's setup program to finish" "$err" ||
    fail "does not say it waits: $(cat "$err")"
  grep -q 'downloads so far are kept' "$err" || fail "wrong message: $(tail -1 "$err")"
  [ -x "$dir/Platform.exe" ] || fail "the setup program did not finish"
  [ ! -e "$dir/Games" ] || fail "the game package was unpacked after the interruption"
  # A finished download is kept in this user's private folder beside the installation.
  [ -f "$home/Games/.vellarena-$(id -u)/$zip" ] || fail "the game package download was not kept"
  stop_mirror
}

case_mirror_stopped() {
  make_catalogue cat
  start_mirror cat
  stop_mirror
  new_home
  local started=$SECONDS
  run_setup --unattended --accept-terms --retries 2
  expect_eq "exit code" "$rc" 6
  [ $((SECONDS - started)) -le 60 ] || fail "took $((SECONDS - started)) s"
  grep -q 'download failed' "$err" || fail "no reason given: $(cat "$err")"
}

case_invalid_folder() {
  make_catalogue cat
  start_mirror cat
  new_home
  run_setup --unattended --accept-terms --dir /proc/vellarena/x
  expect_eq "exit code" "$rc" 4
  stop_mirror
}

case_untrusted_ca() {
  make_catalogue cat
  start_mirror cat
  new_home
  ca_bundle="" run_setup --unattended --accept-terms --retries 0
  expect_eq "exit code" "$rc" 6
  [ ! -e "$home/Games/vellarena/Platform.exe" ] || fail "installed from an untrusted server"
  grep -qi 'certificate' "$err" || fail "the error does not name the certificate: $(cat "$err")"
  stop_mirror
}

# A downloads' folder whose file system refuses writes: the run ends with the local-error
# exit code and the system's reason, at once, without downloading anything.
case_local_file_error() {
  make_catalogue cat
  start_mirror cat
  new_home
  local games=$home/Games reason
  mkdir -p "$games/vellarena"
  out=$work/out-$RANDOM
  err=$out.err
  setup_env
  if [ "$(id -u)" = 0 ] && unshare -m true 2>/dev/null; then
    reason="Read-only file system"
    # shellcheck disable=SC2016
    unshare -m sh -c 'mount -t tmpfs tmpfs "$1" && mkdir "$1/vellarena" &&
      mount -o remount,ro "$1" && shift && exec env "$@"' sh "$games" \
      "${env_args[@]}" "$setup_bin" --unattended --accept-terms >"$out" 2>"$err"
    rc=$?
  else
    reason="Permission denied"
    chmod 555 "$games"
    env "${env_args[@]}" "$setup_bin" --unattended --accept-terms >"$out" 2>"$err"
    rc=$?
    chmod 755 "$games"
  fi
  expect_eq "exit code" "$rc" 10
  grep -q "$reason" "$err" || fail "the message does not say '$reason': $(cat "$err")"
  expect_eq "downloads started" "$(grep -c 'GET /4/pf/files/' "$log")" 0
  stop_mirror
}

case_usage() {
  make_catalogue cat
  start_mirror cat
  new_home
  run_setup --unattended
  expect_eq "exit code without --accept-terms" "$rc" 2
  expect_eq "message lines" "$(wc -l <"$err")" 1
  run_setup --unattended --accept-terms --retries x
  expect_eq "exit code with a bad --retries" "$rc" 2
  run_setup --help
  expect_eq "exit code of --help" "$rc" 0
  grep -q -- '--ui arg' "$out" && grep -q -- '--ui-port arg' "$out" ||
    fail "--help does not list --ui and --ui-port"
  stop_mirror
}

# helper_folder: a program folder with a link to the installer and, beside it, the link
# "InstallerHelper.exe" to aria2c, as a user enables the helper; sets setup_bin
helper_folder() {
  local prog=$work/prog-$RANDOM
  mkdir -p "$prog"
  ln -s "$build/vellarena-setup" "$prog/vellarena-setup"
  ln -s "$(command -v aria2c)" "$prog/InstallerHelper.exe"
  setup_bin=$prog/vellarena-setup
}

# The ranged downloader probes with HEAD and asks for ranges; aria2c asks without a range
# first and sends no HEAD.
setup_exe=/4/pf/files/vellarena-2.0.51.23078.exe
fetched_by_helper() {  # LOG
  grep -q "GET $setup_exe 200 -" "$1" && ! grep -q "HEAD $setup_exe" "$1"
}

case_helper_engine() {
  make_catalogue cat
  start_mirror cat
  new_home
  local saved=$setup_bin
  helper_folder
  run_setup --unattended --accept-terms --with-game
  expect_eq "exit code" "$rc" 0
  [ -x "$home/Games/vellarena/Platform.exe" ] || fail "Platform.exe not installed"
  [ -f "$home/Games/vellarena/Games/q7/2.0/game/Editor.exe" ] || fail "game package not unpacked"
  fetched_by_helper "$log" || fail "the setup program was not fetched by the helper: $(cat "$log")"
  expect_no_leftovers
  # --engine ranged leaves the helper aside.
  new_home
  : >"$log"
  run_setup --unattended --accept-terms --engine ranged
  expect_eq "exit code with --engine ranged" "$rc" 0
  fetched_by_helper "$log" && fail "--engine ranged still used the helper"
  run_setup --unattended --accept-terms --engine fast
  expect_eq "exit code with an unknown engine" "$rc" 2
  setup_bin=$saved
  stop_mirror
}

case_helper_kill_and_resume() {
  make_catalogue big --game-padding 48000000
  start_mirror big --rate 6000000
  new_home
  local saved=$setup_bin
  helper_folder
  start_setup --unattended --accept-terms --with-game
  local part=$home/Games/$private/$zip.downloading
  for _ in $(seq 1 150); do
    [ -f "$part.aria2" ] && break
    sleep 0.1
  done
  sleep 1.5
  pgrep -f "InstallerHelper.exe -d $home/Games" >/dev/null || fail "no helper running"
  kill -9 "$setup_pid"
  wait "$setup_pid" 2>/dev/null
  # The helper ends with the installer, leaving its control file for the next run.
  local left=1
  for _ in $(seq 1 50); do
    pgrep -f "InstallerHelper.exe -d $home/Games" >/dev/null || { left=0; break; }
    sleep 0.1
  done
  [ "$left" = 0 ] || fail "the helper outlived the killed installer"
  [ -f "$part" ] && [ -f "$part.aria2" ] || fail "no partial download with its control file"
  local before
  before=$(wc -l <"$log")
  run_setup --unattended --accept-terms --with-game
  expect_eq "exit code after restart" "$rc" 0
  [ -f "$home/Games/vellarena/Games/q7/2.0/game/Editor.exe" ] || fail "not unpacked after resume"
  local gets
  gets=$(tail -n +"$((before + 1))" "$log" | grep "GET /editor/game_package/$zip")
  echo "$gets" | grep -q ' bytes=[1-9][0-9]*-' || fail "the restart did not continue: $gets"
  echo "$gets" | grep -q ' bytes=0-' && fail "the restart fetched the package from byte 0: $gets"
  expect_no_leftovers
  setup_bin=$saved
  stop_mirror
}

case_sdk_engine() {
  make_catalogue cat
  start_mirror cat
  new_home
  local saved=$setup_bin prog=$work/prog-sdk-$RANDOM
  mkdir -p "$prog"
  ln -s "$build/vellarena-setup" "$prog/vellarena-setup"
  ln -s "$build/tools/orbit-sdk/libOrbitSdk.so" "$prog/libOrbitSdk.so"
  setup_bin=$prog/vellarena-setup
  extra_env=(VELLARENA_DEBUG=1)
  run_setup --unattended --accept-terms --with-game --engine sdk
  extra_env=()
  expect_eq "exit code" "$rc" 0
  [ -f "$home/Games/vellarena/Games/q7/2.0/game/Editor.exe" ] || fail "game package not unpacked"
  grep -q 'SDK request: {"callback_interval":"1500"' "$err" || fail "no request went to the SDK"
  # The SDK asks for the size without a range; the ranged downloader probes with one.
  grep -q "HEAD $setup_exe 200 -" "$log" || fail "the setup program was not fetched by the SDK"
  expect_no_leftovers
  setup_bin=$saved
  stop_mirror
}

# clear_text_listener: a loopback listener that appends one line per connection to
# $clear_log (and greets like an FTP server, so a client would log in); sets clear_port
# and clear_pid
clear_text_listener() {
  clear_log=$work/clear-$RANDOM.log
  : >"$clear_log"
  python3 -c '
import socket, sys
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(8)
open(sys.argv[2], "w").write(str(s.getsockname()[1]))
while True:
    c, _ = s.accept()
    open(sys.argv[1], "a").write("connection\n")
    c.sendall(b"220 ready\r\n"); c.close()
' "$clear_log" "$clear_log.port" &
  clear_pid=$!
  for _ in $(seq 1 300); do
    [ -s "$clear_log.port" ] && break
    sleep 0.1
  done
  clear_port=$(cat "$clear_log.port" 2>/dev/null)
  [ -n "$clear_port" ] || fail "the clear-text listener did not start"
}

# listening_children PID: the listening TCP sockets of the process's descendants
listening_children() {
  local pids
  pids=$(pgrep -d '|' -P "$1")
  [ -n "$pids" ] || return 0
  local all=$pids more
  while more=$(pgrep -d '|' -P "$(echo "$pids" | tr '|' ',')") && [ -n "$more" ]; do
    all="$all|$more"
    pids=$more
  done
  ss -ltnpH 2>/dev/null | grep -E "pid=($all)," || true
}

# A download host that answers every download with a redirect to plain HTTP or FTP, a
# Metalink or a torrent file, against each of the three engines: nothing reaches a
# clear-text address, nothing is written outside the installation and its private
# folder, no child of the installer listens, and the run ends within its limit with a
# failure (such answers can never pass the checksum).
case_hostile_download_host() {
  make_catalogue cat
  clear_text_listener
  local saved=$setup_bin kind engine
  local sdk_prog=$work/prog-sdk-$RANDOM
  mkdir -p "$sdk_prog"
  ln -s "$build/vellarena-setup" "$sdk_prog/vellarena-setup"
  ln -s "$build/tools/orbit-sdk/libOrbitSdk.so" "$sdk_prog/libOrbitSdk.so"
  for kind in redirect-http redirect-ftp metalink torrent; do
    start_mirror cat --hostile-downloads "$kind" --redirect-port "$clear_port"
    for engine in helper sdk ranged; do
      case $engine in
        helper) helper_folder ;;
        sdk) setup_bin=$sdk_prog/vellarena-setup ;;
        ranged) setup_bin=$saved ;;
      esac
      new_home
      touch "$work/before"
      local started=$SECONDS listeners=
      start_setup --unattended --accept-terms --with-game --no-analytics --retries 1 \
        --engine "$engine"
      while kill -0 "$setup_pid" 2>/dev/null && [ $((SECONDS - started)) -lt 180 ]; do
        listeners+=$(listening_children "$setup_pid")
        sleep 0.2
      done
      if kill -0 "$setup_pid" 2>/dev/null; then
        fail "$kind/$engine: still running after 180 s"
        kill -9 "$setup_pid"
      fi
      wait "$setup_pid"
      local code=$?
      [ "$code" != 0 ] || fail "$kind/$engine: the installation succeeded"
      [ -z "$listeners" ] || fail "$kind/$engine: a child of the installer listens: $listeners"
      local outside
      outside=$(find "$home" -newer "$work/before" ! -type d \
        ! -path "$home/Games/vellarena/*" ! -path "$home/Games/.vellarena-$(id -u)/*" \
        ! -path "$home/run/*")
      [ -z "$outside" ] || fail "$kind/$engine: written outside the installation: $outside"
      grep -q '/evil.desktop' "$log" && fail "$kind/$engine: a file the answer names was fetched"
      echo "    $kind/$engine: exit $code after $((SECONDS - started)) s"
    done
    stop_mirror
  done
  setup_bin=$saved
  expect_eq "connections to the clear-text address" "$(wc -l <"$clear_log")" 0
  kill "$clear_pid" 2>/dev/null
  wait "$clear_pid" 2>/dev/null
}

# The events of an analytics file in order, one line each.
analytics_events() {
  grep -o '"eventId":"[^"]*"' "$1" | cut -d'"' -f4 | tr '\n' ' '
}

case_analytics_delivered() {
  make_catalogue delivered
  start_mirror delivered
  new_home
  run_setup --unattended --accept-terms
  expect_eq "exit code" "$rc" 0
  local file=$work/delivered/analytics.jsonl data=$home/.local/share
  expect_eq "sessions" "$(grep -c '"dataType":"s"' "$file" 2>/dev/null)" 1
  expect_eq "events" "$(analytics_events "$file")" \
    "da_launch install_platform install_platform_success da_exit "
  "$mirror_bin" analytics "$file" >"$work/analytics.txt" || fail "records that do not decode"
  grep -q '^  session 1 .* started' "$work/analytics.txt" || fail "no session 1: $(cat "$work/analytics.txt")"
  [ -f "$data/CorvaneWinDA/QK-2639-7AE1C05B94DD/daEvc.dat" ] || fail "no state file"
  [ ! -e "$data/CorvaneWinDA/QK-2639-7AE1C05B94DD/daMetr.dat" ] || fail "undelivered batches kept"
  local analytics_log=$data/CorvaneWinDALog/QK-2639-7AE1C05B94DD/winda_QK-2639-7AE1C05B94DD.log
  grep -q 'Send current success' "$analytics_log" || fail "the log does not record the delivery"
  grep -q 'QK-2639' "$analytics_log" && fail "the application key is in the log"
  # Turned off: nothing is sent and nothing is stored.
  local posts
  posts=$(grep -c 'POST /receiver' "$log")
  new_home
  extra_env=(DO_NOT_TRACK=1)
  run_setup --unattended --accept-terms
  extra_env=()
  run_setup --unattended --accept-terms --no-analytics --dir "$home/Games/second"
  expect_eq "exit code without analytics" "$rc" 0
  expect_eq "uploads without analytics" "$(grep -c 'POST /receiver' "$log")" "$posts"
  [ ! -e "$home/.local/share/CorvaneWinDA" ] || fail "analytics files although turned off"
  stop_mirror
}

case_analytics_receiver_down() {
  make_catalogue down
  start_mirror down --receiver-down
  new_home
  run_setup --unattended --accept-terms
  expect_eq "exit code" "$rc" 0
  local pending=$home/.local/share/CorvaneWinDA/QK-2639-7AE1C05B94DD/daMetr.dat
  [ -f "$pending" ] || fail "the batch was not kept for the next run"
  grep -q 'POST /receiver 500' "$log" || fail "no upload attempt"
  stop_mirror
  start_mirror down
  run_setup --unattended --accept-terms
  expect_eq "exit code of the next run" "$rc" 0
  [ ! -e "$pending" ] || fail "the saved batch is still pending"
  local file=$work/down/analytics.jsonl
  expect_eq "sessions in order" "$(grep -o '"sessionNum":[0-9]*' "$file" | tr '\n' ' ')" \
    '"sessionNum":1 "sessionNum":2 '
  expect_eq "events" "$(analytics_events "$file")" \
    "da_launch install_platform install_platform_success da_exit da_launch install_platform install_platform_success da_exit "
  expect_eq "uploads" "$(grep -c 'POST /receiver 200' "$log")" 2
  stop_mirror
}

cases=("$@")
[ ${#cases[@]} -gt 0 ] || cases=(usage platform_only with_game_package checksum_fails_twice
  setup_fails manifest_not_json invalid_folder untrusted_ca mirror_stopped kill_and_resume interrupt_and_resume
  link_chain_package relative_folder interrupt_before_download interrupt_during_setup
  helper_engine helper_kill_and_resume sdk_engine hostile_download_host
  local_file_error
  analytics_delivered analytics_receiver_down)
for name in "${cases[@]}"; do
  case_failed=0
  started=$SECONDS
  "case_$name"
  if [ "$case_failed" = 0 ]; then
    echo "ok   $name ($((SECONDS - started)) s)"
  else
    echo "FAIL $name; installer stderr:"
    sed 's/^/      /' "${err:-/dev/null}" | tail -n 15
  fi
done
[ "$failures" = 0 ] && echo "e2e: all passed" || echo "e2e: $failures failure(s)"
[ "$failures" = 0 ]
