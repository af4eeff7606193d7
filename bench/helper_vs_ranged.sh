#!/usr/bin/env bash
# Downloads one file over HTTPS on loopback, served by nginx, with the helper-program
# engine (aria2c run by the installer's engine) and with the ranged downloader, alternating
# the order over several runs; prints each engine's median wall time, the ratio of the
# helper engine to the ranged downloader, and the peak resident memory of each whole
# process tree (the installer side plus aria2c). Everything lives in a temporary folder
# that is removed at the end.
#
#   bench/helper_vs_ranged.sh [path/to/engine_bench]
#   environment: RUNS (default 5), SIZE_MIB (default 1024)
#
# Build the helper in release mode first, for example:
#   cmake --preset release && cmake --build build/release --target engine_bench
set -euo pipefail

bench=${1:-build/release/bench/engine_bench}
runs=${RUNS:-5}
size_mib=${SIZE_MIB:-1024}
size=$((size_mib * 1024 * 1024))
for tool in nginx aria2c curl openssl md5sum "$bench"; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
bench=$(readlink -f "$bench")
helper=$(command -v aria2c)

work=$(mktemp -d)
nginx_pid=
cleanup() {
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
chmod 755 "$work"  # nginx workers run as an unprivileged user
mkdir -p "$work/www" "$work/out" "$work/nginx"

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
cat > "$work/nginx/nginx.conf" <<CONF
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
  }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' &
nginx_pid=$!
url="https://127.0.0.1:$port/file.bin"
for _ in $(seq 50); do
  curl -sf --cacert "$work/ca.pem" -r 0-0 -o /dev/null "$url" && break
  sleep 0.1
done

out="$work/out/file.bin"
run_engine() {  # run_engine helper|ranged: prints "<seconds> <tree peak KiB>"
  rm -f "$out" "$out".*
  local line
  line=$(env VELLARENA_CA_BUNDLE="$work/ca.pem" HELPER="$helper" \
    "$bench" measure "$bench" get "$1" "$url" "$out" "$size" 2>&1 >/dev/null |
    grep '^wall_seconds') || { echo "$1 failed" >&2; exit 1; }
  set -- $line
  [ "$6" = 0 ] || { echo "engine failed with status $6" >&2; exit 1; }
  echo "$2 $4"
}

engines=(helper ranged)
declare -A times peaks
for engine in "${engines[@]}"; do  # one warm-up run each, also checking the result
  run_engine "$engine" >/dev/null
  got=$(md5sum < "$out" | cut -d' ' -f1)
  [ "$got" = "$expected_md5" ] || { echo "$engine: wrong MD5" >&2; exit 1; }
done
for ((r = 0; r < runs; r++)); do
  for ((i = 0; i < ${#engines[@]}; i++)); do  # swap the order every run
    engine=${engines[$(((i + r) % ${#engines[@]}))]}
    read -r seconds kib < <(run_engine "$engine")
    times[$engine]+="$seconds "
    peaks[$engine]="$(printf '%s\n%s\n' "${peaks[$engine]:-0}" "$kib" | sort -n | tail -1)"
    echo "run $((r + 1)) $engine ${seconds}s $((kib / 1024)) MiB"
  done
done

median() { printf '%s\n' $1 | sort -g | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }
declare -A medians
for engine in "${engines[@]}"; do medians[$engine]=$(median "${times[$engine]}"); done
echo
printf '%-8s %12s %18s %20s\n' engine "median (s)" "ratio to ranged" "tree peak RSS (MiB)"
for engine in "${engines[@]}"; do
  printf '%-8s %12.3f %18.2f %20.1f\n' "$engine" "${medians[$engine]}" \
    "$(awk -v a="${medians[$engine]}" -v b="${medians[ranged]}" 'BEGIN {print a / b}')" \
    "$(awk -v k="${peaks[$engine]}" 'BEGIN {print k / 1024}')"
done
echo "(${size_mib} MiB over HTTPS on loopback from nginx, ${runs} runs each, $(nproc) processors)"
