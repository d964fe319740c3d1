# shellcheck shell=bash
# Named checks for a test that goes on after a failure, with a tally at the
# end. Source after subnet.sh (it uses e2e_log and on_exit):
#   check NAME CMD...   # runs CMD, logs "ok   NAME" or "FAIL NAME"
#   ((failed == 0))     # the test's verdict, last
passed=0
failed=0
check() {
    local name=$1
    shift
    if "$@"; then
        passed=$((passed + 1))
        e2e_log "ok   $name"
    else
        failed=$((failed + 1))
        e2e_log "FAIL $name"
    fi
}
on_exit 'printf "%d passed, %d failed\n" "$passed" "$failed"'
