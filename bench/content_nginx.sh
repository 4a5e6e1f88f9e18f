# Sourced by the benchmarks that serve a published content tree (varnok-publish's DIR/content) from Debian's
# nginx on loopback, as the project's origin serves it: every entry under its digest name, immutable.
#
#   start_content_nginx DIR TREE PORT [DATA]   nginx in DIR (made) serving TREE on 127.0.0.1:PORT: over HTTPS
#                                              with http2 on DATA's chain (the local service's data folder),
#                                              plain http without DATA; waits until it answers
#   stop_content_nginx DIR
#
# DIR/access.log gets a line per answer: the asking edge (its X-Edge header, "-" for a player), the protocol,
# the body bytes sent, the status and the path.

declare -A content_nginx_pids=()

start_content_nginx() {
  local dir=$1 tree=$2 port=$3 data=${4:-} listen scheme=http
  listen="listen 127.0.0.1:$port;"
  if [ -n "$data" ]; then
    listen="listen 127.0.0.1:$port ssl http2; ssl_certificate $data/tls/chain.pem; ssl_certificate_key $data/tls/leaf.key;"
    scheme=https
  fi
  mkdir -p "$dir/temp"
  cat >"$dir/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $dir/nginx.pid;
error_log $dir/error.log;
events { worker_connections 1024; }
http {
  log_format served '\$http_x_edge \$server_protocol \$body_bytes_sent \$status \$uri';
  access_log $dir/access.log served;
  client_body_temp_path $dir/temp/body;
  proxy_temp_path $dir/temp/proxy;
  fastcgi_temp_path $dir/temp/fastcgi;
  uwsgi_temp_path $dir/temp/uwsgi;
  scgi_temp_path $dir/temp/scgi;
  keepalive_requests 100000;
  server {
    $listen
    server_name localhost;
    root $tree;
    default_type application/octet-stream;
    location / {
      add_header Cache-Control "public, max-age=31536000, immutable" always;
      try_files \$uri =404;
    }
    location ~ \.tmp-[0-9]+\$ { return 404; }
  }
}
CONF
  "$(command -v nginx || echo /usr/sbin/nginx)" -p "$dir" -c "$dir/nginx.conf" -e "$dir/error.log" &
  content_nginx_pids[$dir]=$!
  for _ in $(seq 100); do
    curl -sk -o /dev/null "$scheme://localhost:$port/" && return
    sleep 0.1
  done
  echo "nginx did not start: $(cat "$dir/error.log")" >&2
  exit 1
}

stop_content_nginx() {
  local pid=${content_nginx_pids[$1]:-}
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  unset "content_nginx_pids[$1]"
}
