#!/usr/bin/env bash
# Measured runs of the web server, by hand (not a test): run as root from the repository root
# after a build, as  tavrolune-websrv/bench/load_run.sh [BUILD_DIR]
# Everything runs inside a private network namespace with only loopback: the server on its own
# ports 80 and 443, nginx on 8443 with the same TLS settings, wrk, h2load, the WebSocket clients
# and a bus publisher. Needs wrk, nginx and h2load (apt-get install wrk nginx-light
# nghttp2-client; the nginx package's service is not used).
#   1. a 64 KiB static file over HTTPS, keep-alive, 64 connections: wrk against the server and
#      against nginx, two rounds each, alternating;
#   2. 50 WebSocket clients on one 30 fps topic of 100 KiB samples, 10 of them reading slowly;
#   3. 500 connections abandoned during the TLS handshake;
#   4. the 64 KiB file over HTTP/2, 10 connections of 10 streams each: h2load against the server,
#      against the same server over HTTP/1.1 (10 connections of 10 pipelined requests, and 100
#      connections of one request at a time) and against nginx's HTTP/2, two rounds, alternating.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$top/build}
bin=$build/bin
for tool in wrk nginx h2load openssl unshare; do
    command -v "$tool" >/dev/null || { echo "load_run: $tool is missing" >&2; exit 1; }
done

if [ "${TAVROLUNE_IN_NETNS:-}" != 1 ]; then
    exec env TAVROLUNE_IN_NETNS=1 unshare --net "$0" "$build"
fi
ip link set lo up

work=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/key.pem" -out "$work/cert.pem" -days 1 \
    -subj /CN=localhost 2>/dev/null
openssl genpkey -genparam -algorithm DH -pkeyopt group:ffdhe2048 -out "$work/ffdhe2048.pem" 2>/dev/null
mkdir -p "$work/www"
head -c 65536 /dev/urandom > "$work/www/file64k.bin"
head -c 1024 /dev/urandom > "$work/www/file1k.bin"
chmod a+rx "$work" "$work/www" && chmod a+r "$work/www/file64k.bin" "$work/www/file1k.bin"  # nginx's workers read as nobody

ciphers="ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-SHA256:ECDHE-RSA-AES128-SHA256:ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES256-SHA384:ECDHE-RSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA384:ECDHE-ECDSA-AES256-SHA:ECDHE-RSA-AES256-SHA:DHE-RSA-AES128-SHA256:DHE-RSA-AES128-SHA:DHE-RSA-AES256-SHA256:DHE-RSA-AES256-SHA:ECDHE-ECDSA-DES-CBC3-SHA:ECDHE-RSA-DES-CBC3-SHA:EDH-RSA-DES-CBC3-SHA:AES128-GCM-SHA256:AES256-GCM-SHA384:AES128-SHA256:AES256-SHA256:AES128-SHA:AES256-SHA:DES-CBC3-SHA:!DSS"
cat > "$work/nginx.conf" <<CONF
worker_processes auto;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 4096; }
http {
    access_log off;
    keepalive_requests 100000000;
    keepalive_timeout 5s;
    server {
        listen 8443 ssl http2;
        ssl_certificate $work/cert.pem;
        ssl_certificate_key $work/key.pem;
        ssl_protocols TLSv1 TLSv1.1 TLSv1.2;
        ssl_ciphers $ciphers;
        ssl_prefer_server_ciphers on;
        ssl_dhparam $work/ffdhe2048.pem;
        root $work/www;
    }
}
CONF

"$bin/tavrolune_websrv_test_publisher" --listen tcp/127.0.0.1:7447 --key rt/bench/video --size 102400 \
    --interval-ms 33 > "$work/publisher.log" 2>&1 &
pids+=($!)
"$bin/tavrolune-websrv" --tls-cert "$work/cert.pem" --tls-key "$work/key.pem" -d "$work/www" \
    --connect tcp/127.0.0.1:7447 --no-multicast-scouting > "$work/websrv.log" 2>&1 &
server=$!
pids+=("$server")
nginx -c "$work/nginx.conf" -e "$work/nginx-error.log"
for _ in $(seq 100); do
    [ -f "$work/nginx.pid" ] && curl -skf -o /dev/null https://127.0.0.1/file64k.bin && break
    sleep 0.1
done
pids+=("$(cat "$work/nginx.pid")")

echo "== load: $(uptime)"
echo "== 1. static 64 KiB and 1 KiB files over HTTPS, 64 keep-alive connections, 4 threads, 15 s"
for round in 1 2; do
    for target in "tavrolune-websrv https://127.0.0.1/file64k.bin" "nginx https://127.0.0.1:8443/file64k.bin" \
        "tavrolune-websrv https://127.0.0.1/file1k.bin" "nginx https://127.0.0.1:8443/file1k.bin"; do
        name=${target% *}
        url=${target#* }
        echo "-- $name ${url##*/}, round $round"
        wrk -t4 -c64 -d15s --latency "$url" | grep -E "Requests/sec|Transfer/sec|99%|Socket errors|Non-2xx|requests in"
    done
done

echo "== 2. 50 WebSocket clients on one 30 fps topic of 100 KiB samples, 10 reading slowly, 20 s"
"$bin/tavrolune_websrv_load" ws --port 443 --topic rt/bench/video --size 102400 --clients 50 --slow 10 \
    --seconds 20 --pid "$server" || echo "some frames were not the published bytes"
grep -c "Failed\|ERROR" "$work/websrv.log" || true

echo "== 3. 500 connections abandoned during the TLS handshake"
"$bin/tavrolune_websrv_load" abandon --port 443 --count 500 --pid "$server" || echo "the server did not recover"

echo "== 4. static 64 KiB file, HTTP/2 against HTTP/1.1, 15 s each after 2 s of warm-up"
for round in 1 2; do
    for target in "tavrolune-websrv-h2|-c10 -m10|https://127.0.0.1/file64k.bin" \
        "tavrolune-websrv-h1-pipelined|--h1 -c10 -m10|https://127.0.0.1/file64k.bin" \
        "tavrolune-websrv-h1|--h1 -c100 -m1|https://127.0.0.1/file64k.bin" \
        "nginx-h2|-c10 -m10|https://127.0.0.1:8443/file64k.bin"; do
        IFS='|' read -r name flags url <<<"$target"
        echo "-- $name ($flags), round $round"
        # shellcheck disable=SC2086  # the flags are words of their own
        h2load $flags -t4 -D15 --warm-up-time=2 "$url" |
            grep -E "^finished in|^requests:|^status codes:|^traffic:|Application protocol"
    done
done
echo "== load: $(uptime)"
