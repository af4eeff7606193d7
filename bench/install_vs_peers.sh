#!/usr/bin/env bash
# Whole installations against the pipelines a person would build from standard tools, all
# served by nginx over HTTPS on loopback from the demo catalogue, in interleaved runs; prints
# one table of medians, ratios to the fastest peer and peak memory.
#
#   platform  vellarena-setup --unattended (platform only) against
#             curl + md5sum + setup and aria2c -x5 + md5sum + setup; ours also with
#             --connections N and aria2c also with -x16; unlimited, then with nginx
#             limit_rate per connection
#   game      vellarena-setup --unattended --with-game against
#             curl + md5sum + setup + bsdtar (the same files, unpacked the same way)
#   unpack    the game package's unpacking alone (bench/unpack_bench: the installer's
#             directory read and checked extraction) against bsdtar, unzip and 7z, with the
#             package in the page cache (warm) and after dropping the caches (cold)
#
#   bench/install_vs_peers.sh [build folder, default build/release]
#   environment (defaults make a quick run of a few minutes):
#     PARTS          which parts run (default "platform game unpack")
#     RUNS           timed rounds after one checked warm-up round (default 3)
#     SIZE_MB        platform setup program in MiB (default 64; full size 1536)
#     GAME_MB        game package (zip) in MiB (default 64; full size 2048)
#     GAME_ENTRIES   files in the game package (default 2000; full size 20000)
#     GAME_SETUP_MB  setup program of the game installs in MiB (default 16; full size 100)
#     LIMIT_RATE     nginx limit_rate per connection for the limited runs (default 40m;
#                    0 skips them)
#     CONNECTIONS    connection count of the extra runs of ours (default 8)
#
# Peak RSS is GNU time's %M: the largest single process of the run (the installer, or the
# largest of curl, aria2c, md5sum, setup and bsdtar), not a sum. Every run starts from a
# fresh HOME after a sync; the setup stand-in runs without its pauses. Build first:
#   cmake --preset release && cmake --build --preset release --target vellarena-setup \
#     vellarena-mirror vellarena-setup-standin unpack_bench
set -euo pipefail

build=$(readlink -f "${1:-build/release}")
parts=${PARTS:-platform game unpack}
runs=${RUNS:-3}
size_mb=${SIZE_MB:-64}
game_mb=${GAME_MB:-64}
game_entries=${GAME_ENTRIES:-2000}
game_setup_mb=${GAME_SETUP_MB:-16}
limit=${LIMIT_RATE:-40m}
connections=${CONNECTIONS:-8}
setup_bin=$build/vellarena-setup
mirror_bin=$build/tools/mirror/vellarena-mirror
standin=$build/tools/setup-standin/vellarena-setup-standin
unpack_bin=$build/bench/unpack_bench
for tool in nginx curl aria2c md5sum bsdtar unzip 7z python3 openssl /usr/bin/time "$setup_bin" \
  "$mirror_bin" "$standin" "$unpack_bin"; do
  command -v "$tool" >/dev/null || { echo "missing: $tool (scripts/setup-deps; build it)" >&2; exit 1; }
done
here=$(cd "$(dirname "$0")" && pwd)
load_start=$(cut -d' ' -f1-3 /proc/loadavg)
source "$here/https_file_server.sh"
echo "work folder: $work"

# The mirror answers the query-driven requests (HTTP-DNS, map answers) behind nginx, which
# serves every file itself. Touching $work/limited turns the per-connection limit on.
coproc MIRROR { exec "$mirror_bin" serve "$work/www" --port 0 --log /dev/null; }
server_pids+=("$MIRROR_PID")
read -r -t 30 mirror_base <&"${MIRROR[0]}"
start_nginx "set \$rate 0;
    if (-f $work/limited) { set \$rate $limit; }
    limit_rate \$rate;
    location ~ ^/(v2/|hdserver|message/|api/|receiver) { proxy_pass $mirror_base; }"

catalogue=$work/www
setup_path=/4/pf/files/vellarena-2.0.51.23078.exe
game_path=/editor/game_package/game_produp5_release_2.0.0.1.zip
# publish SETUP_MIB: the demo catalogue for nginx's address with a setup program of
# SETUP_MIB MiB (the stand-in followed by noise, still a working program).
publish() {
  echo "making a $1 MiB setup program ..."
  cp "$standin" "$work/setup.exe"
  local noise=$(($1 * 1048576 - $(stat -c %s "$standin")))
  head -c $((noise > 0 ? noise : 0)) /dev/urandom >>"$work/setup.exe"
  "$mirror_bin" demo "$catalogue" --base "$base" --standin "$work/setup.exe" >/dev/null
  rm "$work/setup.exe"
  setup_md5=$(md5sum <"$catalogue$setup_path" | cut -d' ' -f1)
}

# A fresh HOME for each run; downloads land next to the installation folder, as ours does.
home=$work/run/home
dir=$home/Games/vellarena
run_env=(HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share"
  XDG_RUNTIME_DIR="$home/run" TMPDIR="$home/tmp" VELLARENA_STANDIN_STEP_MS=0)
fresh_home() {
  rm -rf "$work/run"
  mkdir -p "$home/Desktop" "$home/.config" "$home/.local/share" "$home/run" "$home/tmp" \
    "$home/Games"
  chmod 700 "$home/run"
  sync
}

# The peers' pipeline: fetch every file, check its MD5, run the setup program silently,
# unpack the game package with bsdtar. peer.sh FETCHER CA DOWNLOADS DIR URL MD5 [URL MD5]
cat >"$work/peer.sh" <<'EOF'
set -euo pipefail
fetch=$1 ca=$2 dl=$3 dir=$4 setup_url=$5 setup_md5=$6 game_url=${7:-} game_md5=${8:-}
get() {
  case $fetch in
    curl) curl -sS --cacert "$ca" -o "$dl/$2" "$1" ;;
    aria2c-x*) aria2c "-x${fetch#aria2c-x}" "-s${fetch#aria2c-x}" -q --file-allocation=falloc \
      --ca-certificate="$ca" --allow-overwrite=true --auto-file-renaming=false -d "$dl" -o "$2" "$1" ;;
  esac
}
get "$setup_url" setup.exe
[ -z "$game_url" ] || get "$game_url" game.zip
echo "$setup_md5  $dl/setup.exe" | md5sum -c --quiet -
[ -z "$game_url" ] || echo "$game_md5  $dl/game.zip" | md5sum -c --quiet -
chmod 755 "$dl/setup.exe"
"$dl/setup.exe" /S /NCRC /D="$dir"
if [ -n "$game_url" ]; then
  mkdir -p "$dir/Games/2.0"
  bsdtar -xf "$dl/game.zip" -C "$dir/Games/2.0"
fi
rm -f "$dl/setup.exe" "$dl/game.zip"
EOF

# timed COMMAND...: runs it, prints "<seconds> <peak KiB>"; its output goes to $work/last.*.
timed() {
  /usr/bin/time -f '%e %M' -o "$work/time.txt" "$@" >"$work/last.out" 2>"$work/last.err" || {
    echo "failed: $*" >&2
    tail -n 5 "$work/last.err" >&2
    exit 1
  }
  tail -n 1 "$work/time.txt"
}

with_game=()
run_install() {  # run_install ours|ours-N|curl|aria2c-xN
  fresh_home
  local game=()
  [ ${#with_game[@]} -eq 0 ] || game=("$base$game_path" "$game_md5")
  case $1 in
    ours | ours-*)
      local extra=()
      [ "$1" = ours ] || extra=(--connections "${1#ours-}")
      timed env "${run_env[@]}" VELLARENA_MIRROR="$base" VELLARENA_CA_BUNDLE="$work/ca.pem" \
        VELLARENA_HTTPDNS="127.0.0.1:$port" VELLARENA_HTTPDNS_DIRECTORY="127.0.0.1:$port" \
        "$setup_bin" --unattended --accept-terms --no-analytics --engine ranged --dir "$dir" \
        ${with_game[@]+"${with_game[@]}"} ${extra[@]+"${extra[@]}"}
      ;;
    *)
      timed env "${run_env[@]}" bash "$work/peer.sh" "$1" "$work/ca.pem" "$home/Games" "$dir" \
        "$base$setup_path" "$setup_md5" ${game[@]+"${game[@]}"}
      ;;
  esac
}

# tree_matches FOLDER: FOLDER holds exactly the game package's files and bytes.
tree_matches() {
  local got
  got=$(find "$1" -type f -printf '%s\n' | awk '{n++; s+=$1} END {printf "%.0f %.0f\n", n, s}')
  [ "$got" = "$game_files $game_bytes" ] || { echo "$1: $got, expected $game_files $game_bytes" >&2; return 1; }
}
check_install() {
  [ -x "$dir/Platform.exe" ] || { echo "$1: the platform is not installed" >&2; exit 1; }
  if [ ${#with_game[@]} -gt 0 ]; then
    local editor
    editor=$(find "$dir" -name Editor.exe | head -1)
    if [ -z "$editor" ] || ! tree_matches "$(dirname "$editor")"; then
      echo "$1: wrong game tree" >&2
      exit 1
    fi
  fi
}

# Rows of the table: "part|link|tool|median|peak KiB".
rows=()
record() {  # record PART LINK NAME...: the medians and peaks of the last measure_interleaved
  local part=$1 link=$2 name
  shift 2
  for name in "$@"; do rows+=("$part|$link|$name|${medians[$name]}|${peaks[$name]}"); done
  peaks=()
}
set_limit() { if [ "$1" = on ]; then touch "$work/limited"; else rm -f "$work/limited"; fi; }

if [[ " $parts " == *" platform "* ]]; then
  publish "$size_mb"
  names=(ours "ours-$connections" curl aria2c-x5 aria2c-x16)
  echo "== platform install, ${size_mb} MiB, unlimited"
  set_limit off
  measure_interleaved run_install check_install "$runs" "${names[@]}"
  record platform unlimited "${names[@]}"
  if [ "$limit" != 0 ]; then
    echo "== platform install, ${size_mb} MiB, limit_rate $limit per connection"
    set_limit on
    measure_interleaved run_install check_install "$runs" "${names[@]}"
    record platform "$limit/conn" "${names[@]}"
    set_limit off
  fi
fi

package=$work/game.zip
make_package() {
  [ -e "$package" ] && return
  echo "making a ${game_mb} MiB game package of $game_entries files ..."
  read -r game_files game_bytes < <(python3 "$here/make_game_package.py" "$package" "$game_mb" \
    "$game_entries")
  echo "game package: $(($(stat -c %s "$package") / 1048576)) MiB, $game_files files," \
    "$((game_bytes / 1048576)) MiB unpacked"
}

if [[ " $parts " == *" game "* ]]; then
  make_package
  publish "$game_setup_mb"
  # The package replaces the demo's 2.0 package; the patch list is written anew for it.
  ln -f "$package" "$catalogue$game_path"
  game_md5=$(md5sum <"$package" | cut -d' ' -f1)
  v1=/editor/game_package/game_produp5_release_1.0.0.1.zip
  "$mirror_bin" manifest patchlist --version 1.0 "$catalogue$v1" --url "$base$v1" \
    --version 2.0 "$catalogue$game_path" --url "$base$game_path" >"$catalogue/pl/up1_patchlist_produp5"
  with_game=(--with-game)
  names=(ours curl)
  echo "== install with the game package"
  measure_interleaved run_install check_install "$runs" "${names[@]}"
  record game unlimited "${names[@]}"
  with_game=()
  rm -f "$catalogue$game_path"
fi

if [[ " $parts " == *" unpack "* ]]; then
  make_package
  rm -rf "$work/run"
  cold=
  if sync && (echo 3 >/proc/sys/vm/drop_caches) 2>/dev/null; then cold=1; fi
  out=$work/unpacked
  run_unpack() {  # run_unpack ours|bsdtar|unzip|7z
    rm -rf "$out"
    mkdir -p "$out"
    sync
    if [ -n "$drop" ]; then echo 3 >/proc/sys/vm/drop_caches; fi
    case $1 in
      ours) timed "$unpack_bin" "$package" "$out" ;;
      bsdtar) timed bsdtar -xf "$package" -C "$out" ;;
      unzip) timed unzip -q -o "$package" -d "$out" ;;
      7z) timed 7z x -y -bd "-o$out" "$package" ;;
    esac
  }
  check_unpack() { tree_matches "$out" || { echo "$1: wrong tree" >&2; exit 1; }; }
  names=(ours bsdtar unzip 7z)
  echo "== unpacking alone, warm"
  drop=
  cat "$package" >/dev/null
  measure_interleaved run_unpack check_unpack "$runs" "${names[@]}"
  record unpack warm "${names[@]}"
  if [ -n "$cold" ]; then
    echo "== unpacking alone, cold"
    drop=1
    measure_interleaved run_unpack check_unpack "$runs" "${names[@]}"
    record unpack cold "${names[@]}"
  else
    echo "== unpacking alone, cold: skipped (cannot write /proc/sys/vm/drop_caches)"
  fi
  rm -rf "$out"
fi

# One table; the ratio is the median over the fastest peer's median of the same part and link.
field() {  # field PART LINK TOOL INDEX: one field of a row (3 median, 4 peak KiB)
  local row f
  for row in "${rows[@]}"; do
    IFS='|' read -r -a f <<<"$row"
    if [ "${f[0]}|${f[1]}|${f[2]}" = "$1|$2|$3" ]; then echo "${f[$4]}"; fi
  done
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }
echo
printf '%-9s %-10s %-11s %11s %14s %15s\n' part link tool "median (s)" "ratio to peer" "peak RSS (MiB)"
ours_peak=0
for row in "${rows[@]}"; do
  IFS='|' read -r part link name median kib <<<"$row"
  fastest=$(for other in "${rows[@]}"; do
    IFS='|' read -r p l n m _ <<<"$other"
    if [ "$p|$l" = "$part|$link" ] && [[ $n != ours* ]]; then echo "$m"; fi
  done | sort -g | head -1)
  [[ $name != ours* ]] || ours_peak=$((kib > ours_peak ? kib : ours_peak))
  printf '%-9s %-10s %-11s %11.2f %14s %15.1f\n' "$part" "$link" "$name" "$median" \
    "$(ratio "$median" "$fastest")" "$(awk -v k="$kib" 'BEGIN {print k / 1024}')"
done
echo "(platform ${size_mb} MiB; game package ${game_mb} MiB of $game_entries files with a" \
  "${game_setup_mb} MiB setup; nginx over HTTPS on loopback; ${runs} runs each after a" \
  "checked warm-up; $(nproc) processors; load average at the start: $load_start)"
echo
echo "goals (side by side, not pass or fail of anything):"
if [ -n "$(field platform unlimited ours 3)" ]; then
  echo "  platform unlimited, ours / curl pipeline:  $(ratio "$(field platform unlimited ours 3)" \
    "$(field platform unlimited curl 3)")  (goal <= 1.0)"
fi
if [ -n "$(field platform "$limit/conn" "ours-$connections" 3)" ]; then
  echo "  platform $limit/conn, ours-$connections / aria2c-x16 pipeline:  $(ratio \
    "$(field platform "$limit/conn" "ours-$connections" 3)" \
    "$(field platform "$limit/conn" aria2c-x16 3)")  (goal <= 1.1)"
fi
if [ -n "$(field game unlimited ours 3)" ]; then
  echo "  game install, ours / curl + bsdtar pipeline:  $(ratio "$(field game unlimited ours 3)" \
    "$(field game unlimited curl 3)")  (goal <= 0.8)"
fi
if [ -n "$(field unpack warm ours 3)" ]; then
  echo "  unpacking warm, speed over bsdtar (bsdtar time / ours):  $(ratio \
    "$(field unpack warm bsdtar 3)" "$(field unpack warm ours 3)")  (goal >= 1.4)"
fi
echo "  peak RSS of ours, largest of all runs:  $((ours_peak / 1024)) MiB  (goal < 64)"
