# Sourced by the download benchmarks: serves one random file of SIZE bytes over HTTPS on
# loopback from nginx with a CA of its own, and measures tools in interleaved runs.
# After serve_random_file SIZE: $work (removed at exit), $url, $expected_md5, $work/ca.pem.

work=$(mktemp -d)
nginx_pid=
cleanup() {
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
chmod 755 "$work"  # nginx workers run as an unprivileged user
mkdir -p "$work/www" "$work/out" "$work/nginx"

serve_random_file() {  # serve_random_file SIZE [LIMIT_RATE]: nginx limit_rate per connection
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
  echo "making a $(($1 / 1048576)) MiB file ..."
  head -c "$1" /dev/urandom > "$work/www/file.bin"
  chmod 644 "$work/www/file.bin"
  expected_md5=$(md5sum < "$work/www/file.bin" | cut -d' ' -f1)

  local port=$((20000 + RANDOM % 20000))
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
    limit_rate ${2:-0};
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
}

# measure_interleaved RUN_FUNCTION OUT RUNS NAME...: one checked warm-up run of each name,
# then RUNS rounds in a rotating order. RUN_FUNCTION NAME prints "<seconds> <peak KiB>" and
# leaves the file at OUT. Fills the arrays medians[NAME] and peaks[NAME] (KiB).
declare -A medians peaks
measure_interleaved() {
  local run=$1 out=$2 runs=$3
  shift 3
  local names=("$@") name seconds kib got r i
  declare -A times
  for name in "${names[@]}"; do
    "$run" "$name" >/dev/null
    got=$(md5sum < "$out" | cut -d' ' -f1)
    [ "$got" = "$expected_md5" ] || { echo "$name: wrong MD5" >&2; exit 1; }
  done
  for ((r = 0; r < runs; r++)); do
    for ((i = 0; i < ${#names[@]}; i++)); do
      name=${names[$(((i + r) % ${#names[@]}))]}
      read -r seconds kib < <("$run" "$name")
      times[$name]+="$seconds "
      peaks[$name]="$(printf '%s\n%s\n' "${peaks[$name]:-0}" "$kib" | sort -n | tail -1)"
      echo "run $((r + 1)) $name ${seconds}s $((kib / 1024)) MiB"
    done
  done
  for name in "${names[@]}"; do
    medians[$name]=$(printf '%s\n' ${times[$name]} | sort -g |
      awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}')
  done
}
