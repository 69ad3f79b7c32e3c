#!/usr/bin/env bash
# GET /status of tarn-service against nginx serving the same JSON as a static file, both on
# loopback, measured with wrk (keep-alive, 2 threads, 50 connections, 10 s each).
source "$(dirname "$0")/common.sh"
duration=${DURATION:-10s}
start_service
auth="Authorization: Bearer $token"
curl -sf -H "$auth" "http://127.0.0.1:$port/status" > "$work/status.json"

nginx_port=$(free_port)
mkdir -p "$work/nginx/logs" "$work/www"
cp "$work/status.json" "$work/www/status"
cat > "$work/nginx/nginx.conf" <<CONF
worker_processes auto;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log warn;
$( [ "$(id -u)" = 0 ] && echo "user root;" )
events { worker_connections 1024; }
http {
  access_log off;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/www;
    location = /status { default_type application/json; }
  }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
pids+=($!)
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$nginx_port/status" >/dev/null && break; sleep 0.05; done

rps() { awk '/Requests\/sec/ {print $2}'; }
echo "tarn-service GET /status:"
svc=$(wrk -t2 -c50 -d"$duration" -H "$auth" "http://127.0.0.1:$port/status" | tee /dev/stderr | rps)
echo "nginx static file:"
ngx=$(wrk -t2 -c50 -d"$duration" "http://127.0.0.1:$nginx_port/status" | tee /dev/stderr | rps)
echo
awk -v s="$svc" -v n="$ngx" 'BEGIN { printf "requests/s  tarn-service %s  nginx %s  ratio %.2f (target >= 0.5)\n", s, n, s / n }'
