#!/usr/bin/env bash
# Installs packages from a local nginx and compares, in one run:
#   - fsdeploy install URL against curl: for one 1 GiB file, `curl -s URL |
#     funzip` (unzip itself cannot read a pipe; funzip streams the one entry
#     of a zip holding the same file, made by Info-ZIP zip); for the regular
#     files of /usr/include, download then unzip (`curl -s -o F URL && unzip`);
#   - fsdeploy install URL against fsdeploy install of the same package file;
#   - the bytes fetched twice per break: 3 breaks made by bench/http_relay.py
#     (connections closed at 1/4, 2/4 and 3/4 of the package), which the
#     HTTP stream mends by itself, against the same 3 breaks simulated above
#     the stream (--break-at), which the package driver mends with its
#     restart files and range requests at its own offsets.
# Times are the best of $RUNS runs (default 3); ratios below 1.0 mean
# fsdeploy is faster.
#
# Usage: bench/http_bench.sh [BUILD_DIR]   (needs nginx, curl, zip, unzip,
# python3; about 4 GiB in $TMPDIR, default /tmp)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build/default}
fsd=$build/bin/fsdeploy
runs=${RUNS:-3}
nginx=$(command -v nginx || echo /usr/sbin/nginx)
for t in "$fsd" "$nginx"; do [[ -x $t ]] || { echo "missing: $t" >&2; exit 1; }; done
for t in curl zip unzip funzip python3; do
    command -v $t > /dev/null || { echo "missing: $t" >&2; exit 1; }
done

w=$(mktemp -d "${TMPDIR:-/tmp}/fsd-http-bench-XXXXXX")
nginx_pid=""
cleanup() {
    [[ -n $nginx_pid ]] && kill "$nginx_pid" 2> /dev/null && wait "$nginx_pid" 2> /dev/null
    rm -rf "$w"
}
trap cleanup EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

echo "preparing in $w ..."
mkdir -p "$w/www" "$w/tmp" "$w/big" "$w/work"
head -c 1G /dev/urandom > "$w/big/big.bin"
cp -a /usr/include "$w/inc"
find "$w/inc" ! -type f ! -type d -delete
"$fsd" pack -q -0 "$w/www/big.fsp" "$w/big"
(cd "$w/big" && zip -q -0 "$w/www/big.zip" big.bin)
"$fsd" pack -q "$w/www/inc.fsp" "$w/inc"

port=$(free_port)
cat > "$w/nginx.conf" << EOF
daemon off; master_process off; worker_processes 1;
pid $w/nginx.pid; error_log $w/error.log warn;
events { worker_connections 64; }
http {
  access_log off; sendfile on; tcp_nopush on;
  client_body_temp_path $w/tmp/b; proxy_temp_path $w/tmp/p; fastcgi_temp_path $w/tmp/f;
  uwsgi_temp_path $w/tmp/u; scgi_temp_path $w/tmp/s;
  server { listen 127.0.0.1:$port; root $w/www; }
}
EOF
"$nginx" -p "$w" -c "$w/nginx.conf" -e "$w/error.log" &
nginx_pid=$!
for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$port/" && break; sleep 0.1; done
url=http://127.0.0.1:$port
opts=(-q --working-dir "$w/work" --staging-dir "$w/service")

# best CMD...: the best wall time of $runs runs, with $w/out emptied first.
best() {
    local b="" t0 t1 t
    for _ in $(seq "$runs"); do
        rm -rf "$w/out"
        mkdir -p "$w/out"
        t0=$(date +%s.%N)
        "$@" > /dev/null
        t1=$(date +%s.%N)
        t=$(echo "$t1 - $t0" | bc -l)
        if [[ -z $b ]] || (($(echo "$t < $b" | bc -l))); then b=$t; fi
    done
    printf '%.3f' "$b"
}
ratio() { printf '%.2f' "$(echo "$1 / $2" | bc -l)"; }

fsd_url() { "$fsd" install "${opts[@]}" "$url/$1" "$w/out"; }
fsd_file() { "$fsd" install "${opts[@]}" "$w/www/$1" "$w/out"; }
curl_funzip() { curl -s "$url/big.zip" | funzip > "$w/out/big.bin"; }
curl_unzip() { curl -s -o "$w/dl.fsp" "$url/inc.fsp" && unzip -q -o "$w/dl.fsp" -d "$w/out"; }

echo
printf '%-28s %10s %10s %10s %12s %12s\n' case "url (s)" "file (s)" "curl (s)" url/curl url/file
for c in big inc; do
    u=$(best fsd_url $c.fsp)
    f=$(best fsd_file $c.fsp)
    if [[ $c == big ]]; then
        k=$(best curl_funzip)
        name="1 GiB file (stored)"
    else
        k=$(best curl_unzip)
        name="/usr/include (deflated)"
    fi
    printf '%-28s %10s %10s %10s %12s %12s\n' "$name" "$u" "$f" "$k" "$(ratio "$u" "$k")" \
        "$(ratio "$u" "$f")"
done

echo
echo "bytes fetched twice, 3 breaks at 1/4, 2/4 and 3/4 of the package:"
printf '%-28s %22s %22s\n' case "mended in the stream" "mended by the driver"
for c in big inc; do
    size=$(stat -c %s "$w/www/$c.fsp")
    step=$((size / 4))
    rport=$(free_port)
    python3 "$here/bench/http_relay.py" "$rport" "$port" "$step" 3 "$w/relay.count" &
    relay=$!
    sleep 0.3
    rm -rf "$w/out"
    out=$("$fsd" install --working-dir "$w/work" --staging-dir "$w/service" \
        "http://127.0.0.1:$rport/$c.fsp" "$w/out")
    kill "$relay"
    wait "$relay" 2> /dev/null || true
    read -r relayed _ < "$w/relay.count"
    stream=$(echo "$out" | sed -n 's/.* \([0-9]*\) bytes fetched twice.*/\1/p')
    rm -rf "$w/out"
    out=$("$fsd" install --working-dir "$w/work" --staging-dir "$w/service" \
        --break-at "$step,$((2 * step)),$((3 * step))" "$url/$c.fsp" "$w/out")
    driver=$(echo "$out" | sed -n 's/.* \([0-9]*\) bytes fetched twice.*/\1/p')
    printf '%-28s %22s %22s\n' "$c.fsp ($size bytes)" \
        "$(((relayed - size) / 3)) per break" "$((driver / 3)) per break"
    [[ $stream == $((relayed - size)) ]] || echo "  (the stream counted $stream, the relay $((relayed - size)))"
done
