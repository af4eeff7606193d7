#!/usr/bin/env bash
# Downloads one file over HTTPS on loopback, served by nginx, with the ranged downloader
# (bench/download_bench), `aria2c -x5 -s5` and `curl`, alternating the order over several
# runs; prints each tool's median wall time, its ratio to the faster peer and its peak
# memory. Everything lives in a temporary folder that is removed at the end.
#
#   bench/download_vs_peers.sh [path/to/download_bench]
#   environment: RUNS (default 5), SIZE_MIB (default 1024), LIMIT_RATE (nginx limit_rate
#   of each connection, e.g. 40m; default none), CONNECTIONS (also runs the downloader with
#   this connection count, as "downloader-N", and aria2c with -x16 -s16 as "aria2c-x16")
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
for tool in nginx aria2c curl openssl md5sum "$bench"; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
bench=$(readlink -f "$bench")

work=$(mktemp -d)
nginx_pid=
cleanup() {
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
chmod 755 "$work"  # nginx workers run as an unprivileged user
mkdir -p "$work/www" "$work/out" "$work/nginx"

# A CA and a certificate for 127.0.0.1 signed by it.
(
  cd "$work"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
    -subj /CN=bench-ca -keyout ca.key -out ca.pem 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -subj /CN=localhost -keyout server.key -out server.csr 2>/dev/null
  printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\n' > ext.cnf
  openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
    -extfile ext.cnf -out server.pem 2>/dev/null
  chmod 644 server.key
)

echo "making a ${size_mib} MiB file ..."
head -c "$size" /dev/urandom > "$work/www/file.bin"
chmod 644 "$work/www/file.bin"
expected_md5=$(md5sum < "$work/www/file.bin" | cut -d' ' -f1)

port=$((20000 + RANDOM % 20000))
cat > "$work/nginx/nginx.conf" <<EOF
worker_processes auto;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 256; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  sendfile on;
  server {
    listen 127.0.0.1:$port ssl;
    ssl_certificate $work/server.pem;
    ssl_certificate_key $work/server.key;
    ssl_protocols TLSv1.2 TLSv1.3;
    root $work/www;
    limit_rate $limit_rate;
  }
}
EOF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' &
nginx_pid=$!
url="https://127.0.0.1:$port/file.bin"
for _ in $(seq 50); do
  curl -sf --cacert "$work/ca.pem" -r 0-0 -o /dev/null "$url" && break
  sleep 0.1
done

out="$work/out/file.bin"
run_tool() {  # run_tool <name>: prints "<seconds> <peak KiB>"
  rm -f "$out" "$out".*
  local cmd
  case $1 in
    downloader) cmd=(env VELLARENA_CA_BUNDLE="$work/ca.pem" "$bench" get "$url" "$out" "$size") ;;
    downloader-*) cmd=(env VELLARENA_CA_BUNDLE="$work/ca.pem" "$bench" get "$url" "$out" "$size"
                       "${1#downloader-}") ;;
    aria2c-x16) cmd=(aria2c -x16 -s16 -k1M -q --ca-certificate="$work/ca.pem"
                     --allow-overwrite=true --auto-file-renaming=false -d "$work/out" -o file.bin
                     "$url") ;;
    aria2c) cmd=(aria2c -x5 -s5 -q --ca-certificate="$work/ca.pem" --allow-overwrite=true
                 --auto-file-renaming=false -d "$work/out" -o file.bin "$url") ;;
    curl) cmd=(curl -sS --cacert "$work/ca.pem" -o "$out" "$url") ;;
  esac
  local line
  line=$("$bench" measure "${cmd[@]}" 2>&1 >/dev/null | grep '^wall_seconds') ||
    { echo "$1 failed" >&2; exit 1; }
  set -- $line
  [ "$6" = 0 ] || { echo "tool failed with status $6" >&2; exit 1; }
  echo "$2 $4"
}

tools=(downloader aria2c curl)
if [ -n "$connections" ]; then tools+=("downloader-$connections" aria2c-x16); fi
declare -A times peaks
for tool in "${tools[@]}"; do  # one warm-up run each, also checking the result
  run_tool "$tool" >/dev/null
  got=$(md5sum < "$out" | cut -d' ' -f1)
  [ "$got" = "$expected_md5" ] || { echo "$tool: wrong MD5" >&2; exit 1; }
done
for ((r = 0; r < runs; r++)); do
  for ((i = 0; i < ${#tools[@]}; i++)); do  # rotate the order every run
    tool=${tools[$(((i + r) % ${#tools[@]}))]}
    read -r seconds kib < <(run_tool "$tool")
    times[$tool]+="$seconds "
    peaks[$tool]="$(printf '%s\n%s\n' "${peaks[$tool]:-0}" "$kib" | sort -n | tail -1)"
    echo "run $((r + 1)) $tool ${seconds}s $((kib / 1024)) MiB"
  done
done

median() { printf '%s\n' $1 | sort -g | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }
declare -A medians
for tool in "${tools[@]}"; do medians[$tool]=$(median "${times[$tool]}"); done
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
echo "(${size_mib} MiB over HTTPS on loopback from nginx, limit_rate $limit_rate per connection," \
  "${runs} runs each, $(nproc) processors)"
