# Running test suites and adding up what ctest itself reports.

suite_summaries=()
suites_failed=0
passed_total=0
failed_total=0

# run_suite PRESET [ctest flags...]: prints ctest's own output and keeps the
# suite's counts from its JUnit report.
run_suite() {
    local preset="$1" report counts passed failed
    shift
    report="$(mktemp)"
    ctest --preset "$preset" --output-junit "$report" "$@" || suites_failed=1
    if ! counts="$(python3 "$here/run.d/junit_totals.py" "$report")"; then
        counts="0 0"
        suites_failed=1
    fi
    rm -f "$report"
    read -r passed failed <<<"$counts"
    [ $((passed + failed)) -gt 0 ] || suites_failed=1
    passed_total=$((passed_total + passed))
    failed_total=$((failed_total + failed))
    suite_summaries+=("$preset: $passed passed, $failed failed")
}

print_totals() {
    echo
    printf '%s\n' "${suite_summaries[@]}"
    echo "all: $passed_total passed, $failed_total failed"
}

# Non-zero when a suite failed or ran no test.
totals_status() {
    [ "$suites_failed" -eq 0 ] && [ "$failed_total" -eq 0 ]
}
