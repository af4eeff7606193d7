#!/usr/bin/env bash
# Times the installer's MD5 file check (bench/md5_file, built on VerifyFileMd5's digest
# code) against md5sum on one 1 GiB file, alternating the order over several runs after a
# warm-up read, and prints both medians and the speed ratio (md5sum time / our time;
# 1.0 means as fast as md5sum). The file lives in a temporary folder removed at the end.
#
#   bench/md5_vs_md5sum.sh [path/to/md5_file]
#   environment: RUNS (default 7), SIZE_MIB (default 1024)
#
# Build the helper in release mode first, for example:
#   cmake --preset release && cmake --build build/release --target md5_file
set -euo pipefail

tool=${1:-build/release/bench/md5_file}
runs=${RUNS:-7}
size_mib=${SIZE_MIB:-1024}
command -v md5sum >/dev/null || { echo "missing: md5sum" >&2; exit 1; }
[ -x "$tool" ] || { echo "missing: $tool (build the md5_file target)" >&2; exit 1; }

work=$(mktemp -d /tmp/md5-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
file=$work/data.bin
head -c $((size_mib * 1024 * 1024)) /dev/urandom >"$file"

# Both read from the page cache: one untimed pass each, and the digests must agree.
ours=$("$tool" "$file" | cut -d' ' -f1)
theirs=$(md5sum "$file" | cut -d' ' -f1)
[ "$ours" = "$theirs" ] || { echo "digests differ: $ours $theirs" >&2; exit 1; }

seconds() {  # wall time of one run of the command, in seconds
  local start end
  start=$(date +%s%N)
  "$@" >/dev/null
  end=$(date +%s%N)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.4f\n", (b - a) / 1e9 }'
}
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

ours_times=()
theirs_times=()
for ((i = 0; i < runs; i++)); do
  if ((i % 2 == 0)); then
    ours_times+=("$(seconds "$tool" "$file")")
    theirs_times+=("$(seconds md5sum "$file")")
  else
    theirs_times+=("$(seconds md5sum "$file")")
    ours_times+=("$(seconds "$tool" "$file")")
  fi
done

ours_median=$(printf '%s\n' "${ours_times[@]}" | median)
theirs_median=$(printf '%s\n' "${theirs_times[@]}" | median)
ratio=$(awk -v a="$theirs_median" -v b="$ours_median" 'BEGIN { printf "%.3f", a / b }')
echo "file: ${size_mib} MiB, runs: $runs"
echo "VerifyFileMd5 (md5_file): median ${ours_median} s"
echo "md5sum:                   median ${theirs_median} s"
echo "speed ratio (md5sum time / ours): $ratio   (goal >= 0.95)"
