#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/) with clang in build-fuzz, replays the kept inputs of
# fuzz/corpus/<target>/ once each (through ctest), then fuzzes each target for FUZZ_SECONDS seconds (default 60).
# Any crash, sanitizer report, leak, or (header target) difference from Tcl's regular expressions
# fails the script; the input that caused it is left in build-fuzz/fuzz/work/<target>/artifacts/.
# Keep such an input as a regression case by copying it into fuzz/corpus/<target>/ with a name that
# says what it exercises.
#
#   header     curlParseHeaderLine against the two Tcl regular expressions it stands for
#   configure  "curl1 configure WORD VALUE" in a live interpreter, one or more steps per input
#              (option word, mode, length and value; see fuzz/configure_fuzzer.cpp)
#   prefix     a callback prefix evaluated with arguments by curlEvalWords in an interpreter whose
#              only command is the target: the arguments arrive as words and run nothing
#
# New inputs that a run finds stay in build-fuzz/fuzz/work/<target>/corpus for the next run; the
# configure target's cwd is build-fuzz/fuzz/work/configure/run, where libcurl writes the cookie jars
# that fuzzed -cookiejar values name.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
seconds=${FUZZ_SECONDS:-60}
build=$root/build-fuzz

CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFETCHWIRE_FUZZ=ON >/dev/null
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" --target fuzz_header fuzz_configure fuzz_prefix >/dev/null

# allocator_may_return_null=1: a huge request gets the null pointer the code must cope with instead
# of stopping the run. The configure target adds fast_unwind_on_malloc=0: full allocation stacks
# through libcurl (no frame pointers there), which the suppressions in fuzz/lsan.supp need.
asan=allocator_may_return_null=1:detect_leaks=1:abort_on_error=0
export LSAN_OPTIONS=suppressions=$root/fuzz/lsan.supp:print_suppressions=0
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

# Seeds for the configure target: every option word with a few values of each kind.
make_configure_seeds() {
  local dir=$1 i j
  local values=("1" "0" "-1" "http://127.0.0.1:1/x" "a b {c d}" "scurl1" "name a contents b"
                "9223372036854775808" "{" "1.5")
  mkdir -p "$dir"
  for ((i = 0; i < 173; i++)); do
    for ((j = 0; j < ${#values[@]}; j++)); do
      printf "\\x$(printf %02x $i)\\x$(printf %02x $((j % 8)))\\xff%s" "${values[j]}" > "$dir/$i-$j"
    done
  done
}

# The kept inputs first, once each (the fuzz_*_corpus tests of fuzz/CMakeLists.txt).
echo "fuzz: replaying the kept inputs of fuzz/corpus"
if ! ctest --test-dir "$build" -R '^fuzz_.*_corpus$' --output-on-failure >"$build/fuzz/replay.log" 2>&1; then
  echo "fuzz: a kept input fails:" >&2
  grep -v -E '^#[0-9]+' "$build/fuzz/replay.log" | tail -n 80 >&2
  exit 1
fi

# Fuzzes one target for $seconds seconds and prints its report lines.
fuzz_target() {
  local target=$1
  local work=$build/fuzz/work/$target
  mkdir -p "$work/corpus" "$work/artifacts" "$work/run"
  local binary=$build/fuzz/fuzz_$target kept=$root/fuzz/corpus/$target
  local extra=() dict=() options=$asan
  if [ "$target" = configure ]; then
    options=$asan:fast_unwind_on_malloc=0
    make_configure_seeds "$work/seeds"
    extra=("$work/seeds")
  fi
  [ -f "$root/fuzz/$target.dict" ] && dict=(-dict="$root/fuzz/$target.dict")
  local log=$work/fuzz.log
  if (cd "$work/run" && ASAN_OPTIONS=$options "$binary" -max_total_time="$seconds" -timeout=10 \
        -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$work/artifacts/" "${dict[@]}" \
        "$work/corpus" "$kept" "${extra[@]}" >"$log" 2>&1); then
    grep -E '^(Done|stat::number_of_executed_units|stat::new_units_added)' "$log" | sed "s/^/fuzz $target: /"
  else
    echo "fuzz $target: FAILED; artifacts in $work/artifacts:"
    ls "$work/artifacts"
    grep -v -E '^#[0-9]+' "$log" | tail -n 80
    return 1
  fi
}

# The targets are independent and libFuzzer keeps to one core: they run at once.
targets=(header configure prefix)
pids=()
for target in "${targets[@]}"; do
  echo "fuzz $target: fuzzing for $seconds s"
  fuzz_target "$target" >"$build/fuzz/$target.report" 2>&1 &
  pids+=($!)
done
status=0
for pid in "${pids[@]}"; do
  wait "$pid" || status=1
done
for target in "${targets[@]}"; do
  cat "$build/fuzz/$target.report"
done
exit $status
