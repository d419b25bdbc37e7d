#!/usr/bin/env bash
# Fetches two Debian builds of a few packages (without installing them) into a cache folder and
# prints the executable pairs, old then new, for qx_delta_bench:
#   bench/delta/fetch_pairs.sh build-bench/delta-pairs | xargs build-bench/bin/qx_delta_bench
set -euo pipefail
cache=${1:-build-bench/delta-pairs}
mkdir -p "$cache"
cd "$cache"
# package=version:version:path of the executable inside the package
pairs=(
  "libssl3=3.0.20-1~deb12u2:3.0.22-1~deb12u2:usr/lib/x86_64-linux-gnu/libcrypto.so.3"
  "postgresql-15=15.18-0+deb12u1:15.20-0+deb12u1:usr/lib/postgresql/15/bin/postgres"
)
for pair in "${pairs[@]}"; do
  IFS=: read -r package_old new file <<<"$pair"
  package=${package_old%%=*}
  for version in "${package_old#*=}" "$new"; do
    folder="$package-$version"
    if [ ! -e "$folder/$file" ]; then
      (apt-get download "$package=$version" >/dev/null 2>&1 || true)
      deb=$(ls "${package}_${version/:/%3a}"_*.deb 2>/dev/null | head -1)
      [ -n "$deb" ] || { echo "cannot fetch $package=$version (apt-cache madison $package)" >&2; exit 1; }
      mkdir -p "$folder"
      dpkg-deb -x "$deb" "$folder"
    fi
    printf '%s\n' "$PWD/$folder/$file"
  done
done
