#!/usr/bin/env bash
# Installs the build into temporary prefixes and checks the installed unit with
# systemd's own tools: it parses cleanly, names the installed binary, and keeps
# the settings the service relies on.
#   systemd_test.sh CMAKE BUILD_DIR DRAIN_TIMEOUT_SECONDS
# Exits 77 (skipped) when systemd-analyze is not installed.
set -uo pipefail
cmake="$1" build="$2" drain="$3"

if ! command -v systemd-analyze >/dev/null; then
  echo "SKIP: systemd-analyze is not installed (Debian package systemd)"
  exit 77
fi

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# Prints what `systemd-analyze verify` says about unit file $1 and returns its status.
verify() {
  systemd-analyze verify --man=no "$1" 2>&1
}

# 1. Installed into a prefix given at install time, not at configure time.
prefix="$work/prefix"
"$cmake" --install "$build" --prefix "$prefix" >/dev/null || { echo "FAIL: cmake --install"; exit 1; }
unit="$prefix/lib/systemd/system/tavlora-server.service"
[ -x "$prefix/bin/tavlora-server" ] || fail "no executable bin/tavlora-server under the prefix"
[ -f "$unit" ] || { echo "FAIL: no lib/systemd/system/tavlora-server.service under the prefix"; exit 1; }
[ "$(grep '^ExecStart=' "$unit")" = "ExecStart=$prefix/bin/tavlora-server" ] ||
  fail "ExecStart does not name the installed binary: $(grep '^ExecStart=' "$unit")"

if out="$(verify "$unit")" && [ -z "$out" ]; then :; else
  fail "systemd-analyze verify is not clean:"$'\n'"$out"
fi

# The check above means something only if verify reports faults here: a unit
# with an unknown key and a missing binary must not pass.
broken="$work/broken/tavlora-server.service"
mkdir -p "$(dirname "$broken")"
sed -e 's|^ExecStart=.*|ExecStart=/nonexistent/tavlora-server|' -e 's|^\[Service\]|&\nNoSuchKey=1|' \
  "$unit" >"$broken"
out="$(verify "$broken")"
case "$out" in
  *NoSuchKey*nonexistent* | *nonexistent*NoSuchKey*) ;;
  *) fail "systemd-analyze verify did not report a broken unit:"$'\n'"$out" ;;
esac

# Hardening as systemd rates it: exposure at most 2.0 of 10 ("OK" or better).
if ! out="$(systemd-analyze security --offline=yes --threshold=20 "$unit" 2>&1)"; then
  fail "exposure above 2.0:"$'\n'"$(grep -E '✗|Overall' <<<"$out")"
fi

# Settings the service's stop, restart and descriptor use depend on.
value() { sed -n "s/^$1=//p" "$unit" | tail -n 1; }
[ "$(value KillSignal)" = SIGTERM ] || fail "KillSignal is '$(value KillSignal)', not SIGTERM"
[ "$(value Restart)" = on-failure ] || fail "Restart is '$(value Restart)', not on-failure"
stop="$(value TimeoutStopSec)"
stop="${stop%s}"
[[ "$stop" =~ ^[0-9]+$ ]] && [ "$stop" -gt "$drain" ] ||
  fail "TimeoutStopSec '$(value TimeoutStopSec)' is not above the ${drain} s drain timeout"
files="$(value LimitNOFILE)"
[[ "$files" =~ ^[0-9]+$ ]] && [ "$files" -ge 65536 ] || fail "LimitNOFILE '$files' is not raised"
for setting in DynamicUser=yes NoNewPrivileges=yes ProtectSystem=strict ProtectHome=yes \
  PrivateTmp=yes; do
  [ "$(value "${setting%%=*}")" = "${setting#*=}" ] || fail "$setting is not set"
done

# 2. Staged for a package: DESTDIR moves the files, not the paths inside them.
stage="$work/stage"
DESTDIR="$stage" "$cmake" --install "$build" --prefix /usr >/dev/null || fail "staged install"
staged="$stage/usr/lib/systemd/system/tavlora-server.service"
[ -x "$stage/usr/bin/tavlora-server" ] || fail "no staged usr/bin/tavlora-server"
[ "$(grep '^ExecStart=' "$staged" 2>/dev/null)" = "ExecStart=/usr/bin/tavlora-server" ] ||
  fail "staged ExecStart is '$(grep '^ExecStart=' "$staged" 2>/dev/null)', not /usr/bin/tavlora-server"

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "unit installed, verified and hardened"
