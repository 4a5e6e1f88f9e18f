# Sourced by the benchmarks that serve a published release from nginx (Debian's) on loopback, as a static
# server or CDN would: the manifest, single files (each lying in WORK/nginx/files under its query value as
# its name), chunk indexes and the archive over HTTPS with the local service's chain.
#
#   write_nginx_conf WORK DATA HTTPS_PORT [HTTP_DIRECTIVES] [MORE_SERVERS]
#   start_nginx WORK        (sets nginx_pid; waits until HTTPS_PORT answers)
#   stop_nginx
#   nginx_sent WORK [PORT]  the bytes nginx sent (on that port) since WORK/nginx/sent.log was emptied

nginx_pid=""

write_nginx_conf() {
  local work=$1 data=$2 port=$3
  nginx_https_port=$port
  mkdir -p "$work/nginx/temp" "$work/nginx/files"
  cat >"$work/nginx/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 64; }
http {
  log_format sent '\$server_port \$bytes_sent \$request';
  access_log $work/nginx/sent.log sent;
  client_body_temp_path $work/nginx/temp/body;
  proxy_temp_path $work/nginx/temp/proxy;
  fastcgi_temp_path $work/nginx/temp/fastcgi;
  uwsgi_temp_path $work/nginx/temp/uwsgi;
  scgi_temp_path $work/nginx/temp/scgi;
  keepalive_requests 100000;
  ${4:-}
  server {
    listen 127.0.0.1:$port ssl;
    server_name localhost;
    ssl_certificate $data/tls/chain.pem;
    ssl_certificate_key $data/tls/leaf.key;
    location = /api/v1/client/manifest { default_type application/json; alias $data/release/manifest.json; }
    location = /api/v1/client/files { default_type application/octet-stream; root $work/nginx/files; try_files /\$arg_path =404; }
    location /api/v1/client/chunks/ { default_type application/octet-stream; alias $data/release/chunks/; }
    location /api/v1/client/blocks/ { default_type application/octet-stream; alias $data/release/blocks/; }
    location = /downloads/client.zip { default_type application/zip; alias $data/release/client.zip; }
  }
  ${5:-}
}
CONF
}

start_nginx() {
  "$(command -v nginx || echo /usr/sbin/nginx)" -p "$1/nginx" -c "$1/nginx/nginx.conf" -e "$1/nginx/error.log" &
  nginx_pid=$!
  for _ in $(seq 100); do
    curl -sk -o /dev/null "https://localhost:$nginx_https_port/api/v1/client/manifest" && return
    sleep 0.1
  done
  echo "nginx did not start: $(cat "$1/nginx/error.log")" >&2
  exit 1
}

stop_nginx() { [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true; nginx_pid=""; }

nginx_sent() { awk -v port="${2:-}" 'port == "" || $1 == port { n += $2 } END { printf "%.0f", n }' "$1/nginx/sent.log"; }
