#!/usr/bin/env bash
# Downloads one file over HTTPS on loopback, served by nginx, with the ranged downloader
# (bench/download_bench), `aria2c -x5 -s5` and `curl`, alternating the order over several
# runs; prints each tool's median wall time, its ratio to the faster peer and its peak
# memory. Everything lives in a temporary folder that is removed at the end.
#
#   bench/download_vs_peers.sh [path/to/download_bench]
#   environment: RUNS (default 5), SIZE_MIB (default 1024), LIMIT_RATE (nginx limit_rate
#   of each connection, e.g. 40m; default none), CONNECTIONS (also runs the downloader with
#   this connection count, as "downloader-N", and aria2c with -x16 -s16 as "aria2c-x16"),
#   CHECK (set to 1: every download is followed by its MD5 check, the downloader's own as
#   the installation makes it, md5sum for the peers)
#
# Build the helper in release mode first, for example:
#   cmake --preset release && cmake --build build/release --target download_bench
set -euo pipefail

bench=${1:-build/release/bench/download_bench}
runs=${RUNS:-5}
size_mib=${SIZE_MIB:-1024}
size=$((size_mib * 1024 * 1024))
limit_rate=${LIMIT_RATE:-0}
connections=${CONNECTIONS:-}
check=${CHECK:-}
for tool in nginx aria2c curl openssl md5sum "$bench"; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
bench=$(readlink -f "$bench")

source "$(dirname "$0")/https_file_server.sh"
serve_random_file "$size" "$limit_rate"

out="$work/out/file.bin"
run_tool() {  # run_tool <name>: prints "<seconds> <peak KiB>"
  rm -f "$out" "$out".*
  local cmd
  case $1 in
    downloader) cmd=(env VELLARENA_CA_BUNDLE="$work/ca.pem" "$bench" get "$url" "$out" "$size"
                     ${check:+0 "$expected_md5"}) ;;
    downloader-*) cmd=(env VELLARENA_CA_BUNDLE="$work/ca.pem" "$bench" get "$url" "$out" "$size"
                       "${1#downloader-}" ${check:+"$expected_md5"}) ;;
    aria2c-x16) cmd=(aria2c -x16 -s16 -k1M -q --ca-certificate="$work/ca.pem"
                     --allow-overwrite=true --auto-file-renaming=false -d "$work/out" -o file.bin
                     "$url") ;;
    aria2c) cmd=(aria2c -x5 -s5 -q --ca-certificate="$work/ca.pem" --allow-overwrite=true
                 --auto-file-renaming=false -d "$work/out" -o file.bin "$url") ;;
    curl) cmd=(curl -sS --cacert "$work/ca.pem" -o "$out" "$url") ;;
  esac
  if [ -n "$check" ] && [[ $1 != downloader* ]]; then
    cmd=(sh -c '"$@" && md5sum "$0" >/dev/null' "$out" "${cmd[@]}")
  fi
  local line
  line=$("$bench" measure "${cmd[@]}" 2>&1 >/dev/null | grep '^wall_seconds') ||
    { echo "$1 failed" >&2; exit 1; }
  set -- $line
  [ "$6" = 0 ] || { echo "tool failed with status $6" >&2; exit 1; }
  echo "$2 $4"
}

tools=(downloader aria2c curl)
if [ -n "$connections" ]; then tools+=("downloader-$connections" aria2c-x16); fi
measure_interleaved run_tool check_download "$runs" "${tools[@]}"
faster=$(for peer in aria2c curl aria2c-x16; do
  if [ -n "${medians[$peer]:-}" ]; then echo "${medians[$peer]}"; fi
done | sort -g | head -1)
echo
printf '%-14s %12s %16s %14s\n' tool "median (s)" "ratio to faster" "peak RSS (MiB)"
for tool in "${tools[@]}"; do
  printf '%-14s %12.3f %16.2f %14.1f\n' "$tool" "${medians[$tool]}" \
    "$(awk -v a="${medians[$tool]}" -v b="$faster" 'BEGIN {print a / b}')" \
    "$(awk -v k="${peaks[$tool]}" 'BEGIN {print k / 1024}')"
done
echo "(${size_mib} MiB over HTTPS on loopback from nginx, limit_rate $limit_rate per connection,${check:+ each with its MD5 check,}" \
  "${runs} runs each, $(nproc) processors)"
