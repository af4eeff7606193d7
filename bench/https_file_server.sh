# Sourced by the benchmarks that download over HTTPS: nginx on loopback with a CA of its
# own serving $work/www, and a loop that measures tools in interleaved runs.
# After serve_random_file SIZE: $work (removed at exit), $url, $expected_md5, $work/ca.pem.

work=$(mktemp -d)
nginx_pid=
server_pids=()  # further servers a benchmark starts, stopped at exit as well
cleanup() {
  local pid
  for pid in $nginx_pid ${server_pids[@]+"${server_pids[@]}"}; do
    kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
chmod 755 "$work"  # nginx workers run as an unprivileged user
mkdir -p "$work/www" "$work/out" "$work/nginx"

# start_nginx [SERVER_LINES]: serves $work/www over HTTPS on a free loopback port with a
# fresh CA ($work/ca.pem) and a certificate for 127.0.0.1 signed by it; SERVER_LINES are
# added to the server block. Sets $base (https://127.0.0.1:PORT) and $port.
start_nginx() {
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
    ${1:-}
  }
}
CONF
  nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' &
  nginx_pid=$!
  base="https://127.0.0.1:$port"
  for _ in $(seq 50); do
    curl -s --cacert "$work/ca.pem" -o /dev/null "$base/" && return
    sleep 0.1
  done
  echo "nginx did not start" >&2
  exit 1
}

serve_random_file() {  # serve_random_file SIZE [LIMIT_RATE]: nginx limit_rate per connection
  echo "making a $(($1 / 1048576)) MiB file ..."
  head -c "$1" /dev/urandom > "$work/www/file.bin"
  chmod 644 "$work/www/file.bin"
  expected_md5=$(md5sum < "$work/www/file.bin" | cut -d' ' -f1)
  start_nginx "limit_rate ${2:-0};"
  url="$base/file.bin"
}

# The check of measure_interleaved's download benchmarks: the file at $out is complete.
check_download() {
  local got
  got=$(md5sum < "$out" | cut -d' ' -f1)
  [ "$got" = "$expected_md5" ] || { echo "$1: wrong MD5" >&2; exit 1; }
}

# measure_interleaved RUN_FUNCTION CHECK_FUNCTION RUNS NAME...: one warm-up run of each
# name checked by CHECK_FUNCTION NAME, then RUNS rounds in a rotating order. RUN_FUNCTION
# NAME prints "<seconds> <peak KiB>". Fills the arrays medians[NAME] and peaks[NAME] (KiB).
declare -A medians peaks
measure_interleaved() {
  local run=$1 check=$2 runs=$3
  shift 3
  local names=("$@") name seconds kib r i
  declare -A times
  for name in "${names[@]}"; do
    "$run" "$name" >/dev/null
    "$check" "$name"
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
