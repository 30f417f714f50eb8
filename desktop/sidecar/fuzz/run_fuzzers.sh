#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for a while, then the unit tests
# that were built with the same sanitizers.
#   run_fuzzers.sh <build dir> [seconds per target] [parallel runs]
# New inputs go to <build>/fuzz/work/<target>/ (the checked-in seeds are read
# only); crashes, hangs and leaks to <build>/fuzz/artifacts/. A failing input
# belongs in the target's checked-in corpus once its fault is fixed.
# FUZZ_TARGETS="a b a" picks targets (a name given twice runs twice, side by
# side); FUZZ_UNIT_TESTS=0 skips the sanitizer unit-test run. Every run adds
# its executed inputs to <build>/fuzz/ledger.tsv, whose totals end the output.
set -u
build=$(cd "${1:?build dir}" && pwd)
seconds=${2:-60}
jobs=${3:-4}
fuzz_dir=$build/fuzz
mkdir -p "$fuzz_dir/work" "$fuzz_dir/artifacts" "$fuzz_dir/logs"

run_one() {
  local description=$1 seconds=$2 fuzz_dir=$3 instance=$4
  local name binary corpus dict timeout log
  name=$(basename "$description" .target)
  log=$fuzz_dir/logs/$name.$(date -u +%Y%m%dT%H%M%S).$$.$instance.log
  binary=$(sed -n 's/^binary=//p' "$description")
  corpus=$(sed -n 's/^corpus=//p' "$description")
  dict=$(sed -n 's/^dict=//p' "$description")
  timeout=$(sed -n 's/^timeout=//p' "$description")
  mkdir -p "$fuzz_dir/work/$name"
  local args=(-max_total_time="$seconds" -timeout="${timeout:-10}" -rss_limit_mb=4096 -close_fd_mask=3
              -print_final_stats=1 -artifact_prefix="$fuzz_dir/artifacts/$name-")
  [ -n "$dict" ] && args+=(-dict="$dict")
  "$binary" "${args[@]}" "$fuzz_dir/work/$name" "$corpus" > "$log" 2>&1
  local rc=$?
  local runs
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  printf '%s\t%s\t%s\t%s\t%s\n' "$(date -u +%FT%TZ)" "$name" "$seconds" "${runs:-0}" "$rc" >> "$fuzz_dir/ledger.tsv"
  if [ $rc -eq 0 ]; then
    printf '%-18s ok      %12s inputs\n' "$name" "${runs:-?}"
  else
    printf '%-18s FAILED  %12s inputs  (exit %d, see %s)\n' "$name" "${runs:-?}" $rc "$log"
  fi
  return $rc
}
export -f run_one

shopt -s nullglob
if [ -n "${FUZZ_TARGETS:-}" ]; then
  descriptions=()
  for name in $FUZZ_TARGETS; do
    if [ ! -f "$fuzz_dir/$name.target" ]; then
      echo "no fuzz target named $name in $fuzz_dir" >&2
      exit 2
    fi
    descriptions+=("$fuzz_dir/$name.target")
  done
else
  descriptions=("$fuzz_dir"/*.target)
fi
if [ ${#descriptions[@]} -eq 0 ]; then
  echo "no fuzz targets in $fuzz_dir (configure with -DOSTRAFEN_FUZZ=ON)" >&2
  exit 2
fi
echo "fuzzing ${#descriptions[@]} targets for ${seconds}s each, $jobs at a time"
status=0
export run_seconds=$seconds fuzz_dir
for i in "${!descriptions[@]}"; do printf '%s %s\n' "${descriptions[$i]}" "$i"; done |
  xargs -P "$jobs" -L1 bash -c 'run_one "$1" "$run_seconds" "$fuzz_dir" "$2"' _ || status=1

echo "inputs executed so far (all runs in $fuzz_dir/ledger.tsv):"
awk -F'\t' '{ total[$2] += $4 } END { for (t in total) printf "  %-18s %12d\n", t, total[t] }' \
  "$fuzz_dir/ledger.tsv" | sort
[ "${FUZZ_UNIT_TESTS:-1}" = 0 ] && exit $status

# The unit tests under the same sanitizers, leaks included.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$(dirname "$0")/lsan.supp:print_suppressions=0}
for tests in postwarden_unit_tests mail_basics_tests shell_host_unit_tests; do
  binary=$build/bin/$tests
  if [ ! -x "$binary" ]; then
    echo "sanitizer run: $tests not built"
    status=1
    continue
  fi
  if "$binary" --gtest_brief=1 > "$fuzz_dir/logs/$tests.log" 2>&1; then
    echo "sanitizer run: $tests ok"
  else
    echo "sanitizer run: $tests FAILED (see $fuzz_dir/logs/$tests.log)"
    status=1
  fi
done
# The IMAP and SMTP tests that build and send mail: whatever a message
# leaves behind is a leak report here. GLib's slice allocator would keep
# leaked objects of MIME messages inside slabs it still holds, out of the
# leak checker's sight, so it hands out plain malloc blocks for this run.
binary=$build/bin/imap_tests
if [ ! -x "$binary" ]; then
  echo "sanitizer run: imap_tests not built"
  status=1
elif G_SLICE=always-malloc G_DEBUG=gc-friendly "$binary" --gtest_brief=1 \
    --gtest_filter='ImapSend.*:ImapOutgoingMime.*' > "$fuzz_dir/logs/imap_send_tests.log" 2>&1; then
  echo "sanitizer run: imap_tests (sending) ok"
else
  echo "sanitizer run: imap_tests (sending) FAILED (see $fuzz_dir/logs/imap_send_tests.log)"
  status=1
fi
exit $status
