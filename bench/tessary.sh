#!/usr/bin/env bash
# Median wall time of `tessary <raw> <out> extract` (and, for scale, of a bare
# process start and of "identify", which is process start plus LibRaw's open)
# on the generated DNG fixtures, a 24 MP DNG with a full-size JPEG preview and
# the real camera files.
#   bench/tessary.sh [runs]        (default 21 runs per file; needs a build in build/)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-21}
tool=build/tessary
make_dng=build/tests/make_dng
[ -x "$tool" ] && [ -x "$make_dng" ] || { echo "build first: scripts/build" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

files=()
for v in jpeg bitmap preview16 over-memory-limit large; do
  "$make_dng" "$v" "$work/$v.dng"
  files+=("$work/$v.dng")
done
for f in ../shared/testdata/raw/*; do
  case "$f" in *.md) ;; *) files+=("$f") ;; esac
done

# Median in milliseconds of `runs` timed runs of the given command.
median_ms() {
  local times=() start end
  for ((i = 0; i < runs; i++)); do
    start=$EPOCHREALTIME
    "$@" >/dev/null 2>&1 || true
    end=$EPOCHREALTIME
    times+=("$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", (b - a) * 1000 }')")
  done
  printf '%s\n' "${times[@]}" | sort -n | awk '{ v[NR] = $1 } END { printf "%.2f", (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

printf 'process start (/bin/true): %s ms median of %d\n\n' "$(median_ms /bin/true)" "$runs"
printf '%-34s %10s %12s %12s %10s %s\n' file bytes identify_ms extract_ms out_bytes status
for f in "${files[@]}"; do
  out="$work/out.bin"
  rm -f "$out"
  status=0
  "$tool" "$f" "$out" extract >/dev/null 2>&1 || status=$?
  outb=$( [ -f "$out" ] && stat -c %s "$out" || echo - )
  id=$(median_ms "$tool" "$f" unused identify)
  ex=$(median_ms "$tool" "$f" "$out" extract)
  printf '%-34s %10s %12s %12s %10s %s\n' "$(basename "$f")" "$(stat -c %s "$f")" "$id" "$ex" "$outb" "$status"
done
