# libFuzzer runs for the test suites (sourced by scripts/test.d/fuzz*.sh).
#
#   fuzz_configure BUILD   configures the clang build of the fuzz targets
#   fuzz_start NAME PROGRAM CORPUS MAX_LEN SECONDS [ENV=VALUE...]
#                          runs PROGRAM on CORPUS (a folder it adds to) for
#                          SECONDS in the background, as many at once as
#                          there are cores (each run takes one)
#   fuzz_finish            waits for every run, prints its executions and
#                          corpus size, or its failure with the crashing
#                          input kept in the current folder; fails if any
#                          run failed
# Logs and crashing inputs go to $fuzz_work (a folder the caller made).

fuzz_configure() {
  # Line tables (-g1) are all a crash report needs, at far less build time than -g.
  CC=clang CXX=clang++ cmake -S . -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" \
    -DQUILLFOLD_FUZZ=ON -DQUILLFOLD_TESTS=OFF -DQUILLFOLD_BENCH=OFF -DQUILLFOLD_QT=OFF -DQUILLFOLD_TOOLS=OFF \
    -DQUILLFOLD_WERROR="${QUILLFOLD_WERROR:-OFF}" >/dev/null
}

_fuzz_names=()
_fuzz_pids=()
_fuzz_corpora=()

fuzz_start() {
  local name=$1 program=$2 corpus=$3 max_len=$4 seconds=$5
  shift 5
  while (($(jobs -pr | wc -l) >= $(nproc))); do sleep 0.2; done
  echo "$name: ${seconds}s from $(ls "$corpus" | wc -l) seeds"
  env "$@" ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    "$program" -max_total_time="$seconds" -max_len="$max_len" -timeout=20 -rss_limit_mb=2048 \
      -artifact_prefix="$fuzz_work/$name-" -print_final_stats=1 "$corpus" >"$fuzz_work/$name.log" 2>&1 &
  _fuzz_names+=("$name")
  _fuzz_pids+=($!)
  _fuzz_corpora+=("$corpus")
}

fuzz_finish() {
  local status=0 i name log corpus executions artifacts
  for i in "${!_fuzz_names[@]}"; do
    name=${_fuzz_names[$i]}
    log=$fuzz_work/$name.log
    corpus=${_fuzz_corpora[$i]}
    if wait "${_fuzz_pids[$i]}"; then
      executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
      echo "$name: $executions executions, corpus $(ls "$corpus" | wc -l) files ($(du -sb "$corpus" | cut -f1) bytes)"
    else
      echo "$name failed:" >&2
      grep -v '^#\|^"' "$log" | tail -40 >&2
      shopt -s nullglob
      artifacts=("$fuzz_work/$name"-*)
      shopt -u nullglob
      if ((${#artifacts[@]} > 0)); then
        cp "${artifacts[@]}" .
        echo "$name: crashing input kept as: ${artifacts[*]##*/}" >&2
      else
        echo "$name: no crashing input was written" >&2
      fi
      status=1
    fi
  done
  _fuzz_names=()
  _fuzz_pids=()
  _fuzz_corpora=()
  return $status
}
