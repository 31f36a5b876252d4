# Running every libFuzzer target for a while and reporting what each found.

fuzz_targets=(decode window_procedure proxy_window_procedure two_controls mqtt_decode envelope)
fuzz_build=build/fuzz
# What a run keeps: the corpus each target grows, its log, and the inputs
# that found something (libFuzzer's crash-*, leak-*, timeout-* files).
fuzz_work="$fuzz_build/runs"

# run_fuzz [SECONDS]: every target for SECONDS (default 60) each.
run_fuzz() {
    local seconds="${1:-60}" target findings_total=0 executions findings lines=()
    [[ "$seconds" =~ ^[0-9]+$ ]] || usage
    build_fuzz >/dev/null
    for target in "${fuzz_targets[@]}"; do
        fuzz_target "$target" "$seconds"
        executions="$(fuzz_stat "$target" number_of_executed_units)"
        findings="$(grep -c '^artifact_prefix=.*Test unit written to' "$(fuzz_log "$target")" || true)"
        findings_total=$((findings_total + findings))
        lines+=("$target: ${executions:-0} executions, $findings findings")
    done
    echo
    printf '%s\n' "${lines[@]}"
    if [ "$findings_total" -gt 0 ]; then
        echo "inputs that found something: $here/$fuzz_work/TARGET/findings/, libFuzzer's report: $here/$fuzz_work/TARGET/fuzz.log"
        return 1
    fi
}

fuzz_log() { echo "$fuzz_work/$1/fuzz.log"; }

fuzz_target() {
    local target="$1" seconds="$2" dir="$fuzz_work/$1" dict=tests/fuzz/wire.dict
    # The MQTT targets have their protocol's tokens.
    [[ "$target" == mqtt_* ]] && dict=tests/fuzz/mqtt.dict
    # A target with tokens of its own reads its own dictionary.
    [ -f "tests/fuzz/$target.dict" ] && dict="tests/fuzz/$target.dict"
    mkdir -p "$dir/corpus" "$dir/findings"
    echo "fuzz: $target for ${seconds}s"
    # The first corpus folder takes what the run learns; the seeds stay as
    # they are in the tree. An input that runs for 30 seconds is a hang.
    "$fuzz_build/tests/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=30 -print_final_stats=1 \
        -dict="$dict" \
        -artifact_prefix="$dir/findings/" "$dir/corpus" "tests/fuzz/corpus/$target" \
        >"$(fuzz_log "$target")" 2>&1 || true
}

# fuzz_stat TARGET NAME: a value from libFuzzer's final stats.
fuzz_stat() {
    sed -n "s/^stat::$2: *\([0-9]*\)$/\1/p" "$(fuzz_log "$1")" | tail -n 1
}
