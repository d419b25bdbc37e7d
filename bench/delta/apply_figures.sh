#!/usr/bin/env bash
# The patcher's apply time and peak memory for the Linux program and the 32-bit Windows one
# (under 32-bit Wine), same run: for each pair of executables (old new ...), our version-2 delta
# is made once (qx_delta_bench --make) and applied by qx_delta_apply of the release build and of
# the mingw32 build, three times each; the best time and its peak are printed. The time is the
# program's own (open, apply, write, close), without the process's start; the peak is its
# resident set (Linux) or working set (Windows: Wine's own libraries included, "at start").
#   cmake --preset bench && cmake --build build-bench --target qx_delta_bench
#   cmake --build --preset release --target qx_delta_apply
#   cmake --build --preset mingw32 --target qx_delta_apply
#   bench/delta/fetch_windows_pairs.sh build-bench/windows-pairs | xargs bench/delta/apply_figures.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bench=$root/build-bench/bin/qx_delta_bench
linux=$root/build/bin/qx_delta_apply
windows=$root/build-mingw32/bin/qx_delta_apply.exe
for program in "$bench" "$linux" "$windows"; do
  [ -x "$program" ] || [ -f "$program" ] || { echo "missing $program: build it first (see the top of $0)" >&2; exit 1; }
done
[ $# -ge 2 ] && [ $(($# % 2)) -eq 0 ] || { echo "usage: $0 OLD NEW [OLD NEW ...]" >&2; exit 2; }
wine_runs=yes
if ! how=$("$root/scripts/i386-check" 2>&1); then
  echo "the 32-bit Windows program cannot run here: $how" >&2
  wine_runs=no
else
  export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64
  WINEPREFIX=$("$root/scripts/wine32-prefix")
  export WINEPREFIX
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Runs `$@` three times into $work/out, checks the result against $new, prints the best run's
# "seconds peak-MiB start-MiB".
best_of_three() {
  local best="" line seconds peak start
  for _ in 1 2 3; do
    rm -f "$work/out"
    line=$("$@" "$work/delta" "$old" "$work/out")
    cmp -s "$work/out" "$new" || { echo "the result differs from $new" >&2; exit 1; }
    seconds=$(sed -n 's/.* in \([0-9.]*\) s;.*/\1/p' <<<"$line")
    peak=$(sed -n 's/.*peak resident \([0-9.]*\) MiB (\([0-9.]*\) at start).*/\1 \2/p' <<<"$line")
    if [ -z "$best" ] || awk "BEGIN { exit !($seconds < ${best%% *}) }"; then best="$seconds $peak"; fi
  done
  echo "$best"
}

echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg) at the start"
echo
echo "| pair | new size | delta | Linux apply | Linux peak | i686 Windows apply (Wine) | its peak (Wine's own) |"
echo "|---|---:|---:|---:|---:|---:|---:|"
while [ $# -ge 2 ]; do
  old=$1 new=$2
  shift 2
  "$bench" --make "$old" "$new" "$work/delta" >/dev/null
  read -r ls lp _ <<<"$(best_of_three "$linux")"
  if [ "$wine_runs" = yes ]; then
    read -r ws wp wstart <<<"$(best_of_three /usr/lib/wine/wine "$windows")"
    windows_columns="$ws s | $wp MiB ($wstart)"
  else
    windows_columns="- | -"
  fi
  printf '| %s | %.1f MB | %s B | %s s | %s MiB | %s |\n' "$(basename "$(dirname "$(dirname "$new")")")" \
    "$(awk "BEGIN { print $(stat -c %s "$new") / 1e6 }")" "$(stat -c %s "$work/delta")" "$ls" "$lp" "$windows_columns"
done
echo
echo "load average $(cut -d' ' -f1-3 /proc/loadavg) at the end"
