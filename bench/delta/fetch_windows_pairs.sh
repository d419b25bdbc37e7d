#!/usr/bin/env bash
# Fetches point releases of npm packages that ship Windows executables (Go, Rust/MSVC; 32- and
# 64-bit) into a cache folder with `npm pack`, without installing them, and prints the
# executable pairs, old then new, for qx_delta_bench:
#   bench/delta/fetch_windows_pairs.sh build-bench/windows-pairs | xargs build-bench/bin/qx_delta_bench
# `npm view PACKAGE versions` lists the versions the registry holds.
set -euo pipefail
cache=${1:-build-bench/windows-pairs}
mkdir -p "$cache"
cd "$cache"
# package@old:new — the executable is the package's largest .exe or .node file
pairs=(
  "@esbuild/win32-x64@0.27.4:0.27.5"
  "@esbuild/win32-ia32@0.27.4:0.27.5"
  "@rollup/rollup-win32-x64-msvc@4.71.0:4.71.1"
  "@biomejs/cli-win32-x64@2.5.14:2.5.15"
  "@swc/core-win32-ia32-msvc@1.16.30:1.16.31"
  "@swc/core-win32-x64-msvc@1.16.30:1.16.31"
  "@next/swc-win32-x64-msvc@16.5.1:16.5.2"
)
for pair in "${pairs[@]}"; do
  package=${pair%@*}
  versions=${pair##*@}
  for version in "${versions%%:*}" "${versions##*:}"; do
    folder="$(echo "$package" | tr -d @ | tr / -)-$version"
    if [ ! -d "$folder" ]; then
      tarball=$(npm pack --silent "$package@$version" 2>/dev/null | tail -1) ||
        { echo "cannot fetch $package@$version (npm view $package versions)" >&2; exit 1; }
      mkdir -p "$folder.tmp"
      tar -xzf "$tarball" -C "$folder.tmp"
      rm -f "$tarball"
      mv "$folder.tmp" "$folder"
    fi
    file=$(find "$PWD/$folder" -type f \( -name '*.exe' -o -name '*.node' \) -printf '%s %p\n' | sort -n | tail -1 | cut -d' ' -f2-)
    [ -n "$file" ] || { echo "no executable in $package@$version" >&2; exit 1; }
    printf '%s\n' "$file"
  done
done
