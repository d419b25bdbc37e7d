#!/bin/sh
# Peak resident memory of qxstore while it serves one large object, against the same store
# serving a 1 MiB object in the same run, and after a POST of a body as large (refused unread).
# Loopback only; the objects live in a temporary folder.
#
#   bench/store_memory/store_memory.sh [BIN_DIR] [MEBIBYTES]    # defaults: build/bin 200
set -eu

bin_dir=${1:-build/bin}
mebibytes=${2:-200}
store="$bin_dir/qxstore"
[ -x "$store" ] || { echo "no $store: build the qxstore target first" >&2; exit 2; }

work=$(mktemp -d /tmp/qx_store_memory_XXXXXX)
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

bucket=qx-bench
key_id=LTAIbenchKey0001
secret=benchSecretForLoopbackOnly0001
mkdir -p "$work/root/$bucket/qx/2"
head -c 1048576 /dev/urandom > "$work/root/$bucket/qx/2/small.BIN"
head -c $((mebibytes * 1048576)) /dev/urandom > "$work/root/$bucket/qx/2/6.0.BIN"

QXSTORE_ACCESS_KEY_SECRET=$secret "$store" --listen 127.0.0.1:0 --root "$work/root" \
  --access-key-id "$key_id" > "$work/out" 2> "$work/log" &
pid=$!
for _ in $(seq 1 100); do
  grep -q '^listening on' "$work/out" 2>/dev/null && break
  sleep 0.1
done
port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/out")
[ -n "$port" ] || { echo "qxstore did not start" >&2; cat "$work/log" >&2; exit 1; }

# A GET signed as the updater signs it (signature version 1, HMAC-SHA1 over the request).
fetch() {
  date=$(LC_ALL=C date -u '+%a, %d %b %Y %H:%M:%S GMT')
  resource="/$bucket/$1"
  signature=$(printf 'GET\n\n\n%s\n%s' "$date" "$resource" |
              openssl dgst -sha1 -hmac "$secret" -binary | base64)
  curl -sS -o /dev/null -w '%{http_code} %{size_download} bytes %{time_total} s\n' \
       -H "Date: $date" -H "Authorization: OSS $key_id:$signature" "http://127.0.0.1:$port$resource"
}

kib() { sed -n "s/^$1:[[:space:]]*\([0-9]*\) kB$/\1/p" "/proc/$pid/status"; }

start_rss=$(kib VmRSS)
printf 'small object:  '; fetch qx/2/small.BIN
small_peak=$(kib VmHWM)
printf 'large object:  '; fetch qx/2/6.0.BIN
large_peak=$(kib VmHWM)

printf 'large POST:    '
curl -sS -o /dev/null -w '%{http_code} %{size_upload} bytes sent %{time_total} s\n' \
     --data-binary "@$work/root/$bucket/qx/2/6.0.BIN" "http://127.0.0.1:$port/$bucket/qx/2/6.0.BIN" || true
post_peak=$(kib VmHWM)

echo "qxstore resident memory: at start $start_rss KiB, peak after 1 MiB $small_peak KiB," \
     "peak after $mebibytes MiB $large_peak KiB, after the POST $post_peak KiB"
awk -v s="$small_peak" -v l="$large_peak" -v m="$mebibytes" 'BEGIN {
  printf "large/small peak ratio %.3f; growth for the large object %d KiB (%.4f of its size)\n",
         l / s, l - s, (l - s) / (m * 1024) }'
