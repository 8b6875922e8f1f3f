#!/usr/bin/env bash
# Runs a program under an X server of its own, on a display number that is free, with a throw-away
# home, temporary and XDG folders, and ends every process it started, WebKit's children included.
# Usage: run_under_xvfb.sh [--wm] PROGRAM [ARGS...]
#   --wm  runs a window manager (openbox) on that server first, as a desktop has one
set -u

wm=""
if [ "${1:-}" = "--wm" ]; then
    wm=openbox
    shift
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/quelto-xvfb.XXXXXX")
xvfb=""
group=""
wmgroup=""
cleanup() {
    for g in "$group" "$wmgroup"; do
        [ -n "$g" ] && kill -TERM -- "-$g" 2>/dev/null
    done
    sleep 0.5
    for g in "$group" "$wmgroup"; do
        [ -n "$g" ] && kill -KILL -- "-$g" 2>/dev/null
    done
    if [ -n "$xvfb" ]; then
        flock "$xlock"
        kill "$xvfb" 2>/dev/null
        wait "$xvfb" 2>/dev/null
        flock -u "$xlock"
    fi
    wait 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 143' TERM
trap 'exit 130' INT

mkdir -p "$work/home" "$work/tmp" "$work/run"
chmod 700 "$work/run"

# Display numbers from 64 up: JUCE programs without a DISPLAY fall back to :0, so a server there would
# be found (and lost when it ends) by other tests running at the same time.
# A number is chosen, and a server ended, by one run at a time (a lock on /tmp that all runs take): a
# server removes its socket late as it ends, and would take that of a new server on its number with it.
# What this starts does not get the lock's descriptor: one outliving a killed run would keep it locked.
exec {xlock}</tmp
flock "$xlock"
display=""
tried=""
for n in $(seq 64 127); do
    [ -e "/tmp/.X$n-lock" ] && continue
    Xvfb ":$n" -screen 0 1600x1000x24 -nolisten tcp >"$work/xvfb.log" 2>&1 {xlock}<&- &
    xvfb=$!
    for _ in $(seq 100); do
        kill -0 "$xvfb" 2>/dev/null || break
        [ -S "/tmp/.X11-unix/X$n" ] && break
        sleep 0.1
    done
    # The number is ours only when the lock file names our server: two runs starting together can
    # both see the socket of the one server that won the number.
    if kill -0 "$xvfb" 2>/dev/null && [ -S "/tmp/.X11-unix/X$n" ] \
        && [ "$(tr -d ' \n' < "/tmp/.X$n-lock" 2>/dev/null)" = "$xvfb" ]; then
        display=":$n"
        break
    fi
    # Another server took the number first.
    kill "$xvfb" 2>/dev/null
    wait "$xvfb" 2>/dev/null
    tried="$tried :$n (exit $?)"
    xvfb=""
done
# The socket seen may still be that of a server ending on the same number, which removes it after its
# lock file: the server is ours to use once a client gets through to it.
if [ -n "$display" ]; then
    for _ in $(seq 100); do
        DISPLAY="$display" xprop -root >/dev/null 2>&1 && break
        sleep 0.1
    done
    DISPLAY="$display" xprop -root >/dev/null 2>&1 || display=""
fi
flock -u "$xlock"
if [ -z "$display" ]; then
    echo "Xvfb did not start; tried${tried:- no free number}; the last one said:" >&2
    cat "$work/xvfb.log" >&2
    exit 1
fi

session=(env -i PATH="$PATH" DISPLAY="$display"
    HOME="$work/home" TMPDIR="$work/tmp" XDG_RUNTIME_DIR="$work/run"
    XDG_CONFIG_HOME="$work/home/.config" XDG_CACHE_HOME="$work/home/.cache" XDG_DATA_HOME="$work/home/.local/share"
    DBUS_SESSION_BUS_ADDRESS=disabled: NO_AT_BRIDGE=1)

if [ -n "$wm" ]; then
    "${session[@]}" setsid "$wm" >"$work/wm.log" 2>&1 {xlock}<&- &
    wmgroup=$!
    # The manager is up once it has marked the root window as managed.
    for _ in $(seq 100); do
        DISPLAY="$display" xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id" && break
        sleep 0.1
    done
    if ! DISPLAY="$display" xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id"; then
        echo "$wm did not start:" >&2
        cat "$work/wm.log" >&2
        exit 1
    fi
fi

# A session of its own, so that the whole process group can be ended afterwards. Under the sanitizers,
# leaks are not counted: GLib and WebKit, which the web view loads, keep allocations to the end, and
# the leak checker's tracer falls over in WebKit's processes. Address errors still end the run.
"${session[@]}" \
    ${ASAN_OPTIONS:+ASAN_OPTIONS="$ASAN_OPTIONS:detect_leaks=0"} ${UBSAN_OPTIONS:+UBSAN_OPTIONS="$UBSAN_OPTIONS"} \
    setsid "$@" {xlock}<&- &
group=$!

# Ends the program before a test driver's own time limit would kill this script without clean-up.
limit=${QUELTO_XVFB_SECONDS:-150}
(sleep "$limit" >/dev/null 2>&1 </dev/null; echo "run_under_xvfb: no end after $limit s" >&2; kill -KILL -- "-$group" 2>/dev/null) &
watchdog=$!

wait "$group"
status=$?
kill "$watchdog" 2>/dev/null
exit "$status"
