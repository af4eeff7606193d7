#!/usr/bin/env bash
# Downloads one file over HTTPS on loopback, served by nginx, with the helper-program
# engine (aria2c run by the installer's engine) and with the ranged downloader, alternating
# the order over several runs; prints each engine's median wall time, the ratio of the
# helper engine to the ranged downloader, and the peak resident memory of each whole
# process tree (the installer side plus aria2c). Everything lives in a temporary folder
# that is removed at the end.
#
#   bench/helper_vs_ranged.sh [path/to/download_bench]
#   environment: RUNS (default 5), SIZE_MIB (default 1024)
#
# Build the helper in release mode first, for example:
#   cmake --preset release && cmake --build build/release --target download_bench
set -euo pipefail

bench=${1:-build/release/bench/download_bench}
runs=${RUNS:-5}
size_mib=${SIZE_MIB:-1024}
size=$((size_mib * 1024 * 1024))
for tool in nginx aria2c curl openssl md5sum "$bench"; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
bench=$(readlink -f "$bench")
helper=$(command -v aria2c)

source "$(dirname "$0")/https_file_server.sh"
serve_random_file "$size"

out="$work/out/file.bin"
run_engine() {  # run_engine helper|ranged: prints "<seconds> <tree peak KiB>"
  rm -f "$out" "$out".*
  local line get=get
  [ "$1" = helper ] && get=get-helper
  line=$(env VELLARENA_CA_BUNDLE="$work/ca.pem" HELPER="$helper" \
    "$bench" measure-tree "$bench" "$get" "$url" "$out" "$size" 2>&1 >/dev/null |
    grep '^wall_seconds') || { echo "$1 failed" >&2; exit 1; }
  set -- $line
  [ "$6" = 0 ] || { echo "engine failed with status $6" >&2; exit 1; }
  echo "$2 $4"
}

engines=(helper ranged)
measure_interleaved run_engine check_download "$runs" "${engines[@]}"
echo
printf '%-8s %12s %18s %20s\n' engine "median (s)" "ratio to ranged" "tree peak RSS (MiB)"
for engine in "${engines[@]}"; do
  printf '%-8s %12.3f %18.2f %20.1f\n' "$engine" "${medians[$engine]}" \
    "$(awk -v a="${medians[$engine]}" -v b="${medians[ranged]}" 'BEGIN {print a / b}')" \
    "$(awk -v k="${peaks[$engine]}" 'BEGIN {print k / 1024}')"
done
echo "(${size_mib} MiB over HTTPS on loopback from nginx, ${runs} runs each, $(nproc) processors)"
