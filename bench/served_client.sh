# Sourced by the per-file benchmarks: a sample client served by the local service or by nginx, and the
# same files as a URL list for curl and aria2. The caller sets $build (the build folder) and $work (the data
# folder, kept between runs).

seconds() { local start=$1 end=$2; echo "$start $end" | awk '{printf "%.3f", ($2 - $1) / 1e9}'; }
ratio() { echo "$1 $2" | awk '{printf "%.2f", $1 / $2}'; }
free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

# sample_client NAME FILES BYTES: makes the sample client $work/NAME once; later runs reuse it.
sample_client() {
  if [ ! -f "$work/$1.done" ]; then
    rm -rf "${work:?}/$1"
    "$build/devservice/varnok-sample-client" --out "$work/$1" --files "$2" --bytes "$3" >/dev/null
    touch "$work/$1.done"
  fi
}

service_pid=""
stop_service() { [ -n "$service_pid" ] && kill "$service_pid" 2>/dev/null && wait "$service_pid" 2>/dev/null || true; service_pid=""; }
# start_service DATA_DIR CLIENT: publishes CLIENT and starts the service; sets $port.
start_service() {
  "$build/devservice/varnok-publish" --data-dir "$1" --client "$2" --store >/dev/null
  "$build/devservice/devservice" --data-dir "$1" --https-port 0 --http-port 0 >"$1/service.out" 2>&1 &
  service_pid=$!
  for _ in $(seq 100); do grep -q '^listening' "$1/service.out" 2>/dev/null && break; sleep 0.1; done
  port="$(sed -n 's/^listening https=\([0-9]*\).*/\1/p' "$1/service.out")"
  [ -n "$port" ] || { cat "$1/service.out"; exit 1; }
}

# url_lists DATA_DIR CLIENT NAME: from the running service's manifest, the files as the launcher asks for
# them: $work/NAME-curl.cfg.in (a curl config, URL and output per file, into $work/NAME-out), the same as an
# aria2 input file $work/NAME-aria2.in, both with the port left as PORT, and the nginx tree $work/NAME-nginx
# where each file lies under its query value as its name. Sets $n to the number of files.
url_lists() {
  local tree="$work/$3-nginx"
  curl -sS --fail --cacert "$1/tls/root.pem" -o "$work/$3-manifest.json" "https://localhost:$port/api/v1/client/manifest"
  rm -rf "$tree"; mkdir -p "$tree/files" "$tree/temp"
  cp "$work/$3-manifest.json" "$tree/manifest.json"
  python3 - "$work/$3-manifest.json" "$2" "$work/$3-out" "$tree/files" "$work/$3-aria2.in" >"$work/$3-curl.cfg.in" <<'PY'
import json, os, sys, urllib.parse
manifest, root, out, served, aria2 = sys.argv[1:]
with open(aria2, "w") as a:
    for f in json.load(open(manifest))["files"]:
        rel = f["path"]
        if rel.lower().startswith(("mta/config/", "mta/logs/")): continue
        q = urllib.parse.quote(rel, safe="-_.~$:@")
        os.link(os.path.join(root, rel), os.path.join(served, q))
        url = f"https://localhost:PORT/api/v1/client/files?path={q}"
        print(f'url = "{url}"')
        print(f'output = "{os.path.join(out, rel)}"')
        a.write(f"{url}\n  dir={out}\n  out={rel}\n")
PY
  n="$(grep -c '^url' "$work/$3-curl.cfg.in")"
}

nginx_pid=""
stop_nginx() { [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true; nginx_pid=""; }
have_nginx() { command -v nginx >/dev/null 2>&1 || [ -x /usr/sbin/nginx ]; }
# start_nginx DATA_DIR NAME: Debian's nginx on a free loopback port with the service's chain, serving the
# manifest and the tree url_lists made at the launcher's addresses; sets $port.
start_nginx() {
  local tree="$work/$2-nginx"
  port="$(free_port)"
  cat >"$tree/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $tree/nginx.pid;
error_log $tree/error.log;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $tree/temp/body;
  proxy_temp_path $tree/temp/proxy;
  fastcgi_temp_path $tree/temp/fastcgi;
  uwsgi_temp_path $tree/temp/uwsgi;
  scgi_temp_path $tree/temp/scgi;
  keepalive_requests 100000;
  server {
    listen 127.0.0.1:$port ssl;
    server_name localhost;
    ssl_certificate $1/tls/chain.pem;
    ssl_certificate_key $1/tls/leaf.key;
    location = /api/v1/client/manifest { default_type application/json; alias $tree/manifest.json; }
    location = /api/v1/client/files { default_type application/octet-stream; root $tree/files; try_files /\$arg_path =404; }
  }
}
CONF
  "$(command -v nginx || echo /usr/sbin/nginx)" -p "$tree" -c "$tree/nginx.conf" -e "$tree/error.log" &
  nginx_pid=$!
  for _ in $(seq 100); do
    curl -s --fail --cacert "$1/tls/root.pem" -o /dev/null "https://localhost:$port/api/v1/client/manifest" && break
    sleep 0.1
  done
}
