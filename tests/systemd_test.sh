#!/usr/bin/env bash
# Installs the build into temporary prefixes and checks the installed units
# (the plain one and the template for several instances) with systemd's own
# tools: they parse cleanly, name the installed binary, keep the settings the
# service relies on, and the drop-ins their comments show verify too.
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
# Fails unless `systemd-analyze verify` says nothing about unit file $1; $2 says what it is.
verify_clean() {
  local out
  if out="$(verify "$1")" && [ -z "$out" ]; then :; else
    fail "systemd-analyze verify is not clean on $2:"$'\n'"$out"
  fi
}

plain_name=tavlora-server.service
template_name=tavlora-server@.service

# 1. Installed into a prefix given at install time, not at configure time.
prefix="$work/prefix"
"$cmake" --install "$build" --prefix "$prefix" >/dev/null || { echo "FAIL: cmake --install"; exit 1; }
units="$prefix/lib/systemd/system"
plain="$units/$plain_name"
template="$units/$template_name"
[ -x "$prefix/bin/tavlora-server" ] || fail "no executable bin/tavlora-server under the prefix"
for unit in "$plain" "$template"; do
  [ -f "$unit" ] || { echo "FAIL: no ${unit#"$prefix/"} under the prefix"; exit 1; }
done
[ "$(grep '^ExecStart=' "$plain")" = "ExecStart=$prefix/bin/tavlora-server" ] ||
  fail "ExecStart does not name the installed binary: $(grep '^ExecStart=' "$plain")"
# The template's instance options come from its environment file, split at spaces.
[ "$(grep '^ExecStart=' "$template")" = "ExecStart=$prefix/bin/tavlora-server \$TAVLORA_OPTIONS" ] ||
  fail "the template's ExecStart is '$(grep '^ExecStart=' "$template")'"
[ "$(grep '^EnvironmentFile=' "$template")" = "EnvironmentFile=/etc/tavlora/%i.env" ] ||
  fail "the template's EnvironmentFile is '$(grep '^EnvironmentFile=' "$template")'"

verify_clean "$plain" "$plain_name"
verify_clean "$template" "$template_name"
# An instance of the template, as `systemctl start tavlora-server@a` loads it.
verify_clean "$units/tavlora-server@a.service" "the instance tavlora-server@a.service"

# The check above means something only if verify reports faults here: a unit
# with an unknown key and a missing binary must not pass.
broken="$work/broken/$plain_name"
mkdir -p "$(dirname "$broken")"
sed -e 's|^ExecStart=.*|ExecStart=/nonexistent/tavlora-server|' -e 's|^\[Service\]|&\nNoSuchKey=1|' \
  "$plain" >"$broken"
out="$(verify "$broken")"
case "$out" in
  *NoSuchKey*nonexistent* | *nonexistent*NoSuchKey*) ;;
  *) fail "systemd-analyze verify did not report a broken unit:"$'\n'"$out" ;;
esac

# 2. The drop-ins that the units' comments show: each block of comment lines
# indented by three spaces that starts with "[Service]" is one. Written beside
# copies of the units, they must verify cleanly with them.
# Writes the drop-ins shown in unit $1 as $2/dropin-N.conf; prints how many.
dropins_of() {
  awk -v dir="$2" '
    /^#   \[Service\]$/ { n++; file = dir "/dropin-" n ".conf" }
    file != "" && /^#   / { sub(/^#   /, ""); print > file; next }
    { file = "" }
    END { print n + 0 }' "$1"
}
copies="$work/units"
mkdir -p "$copies"
cp "$plain" "$template" "$copies/"
for pair in "$plain_name:$plain_name" "$template_name:tavlora-server@a.service"; do
  name="${pair%%:*}" checked="${pair#*:}"
  dir="$copies/$name.d"
  mkdir -p "$dir"
  count="$(dropins_of "$copies/$name" "$dir")"
  [ "$count" -ge 1 ] || fail "$name shows no drop-in in its comments"
  for dropin in "$dir"/dropin-*.conf; do
    [ -f "$dropin" ] || continue
    grep -qx 'ExecStart=' "$dropin" ||
      fail "a drop-in that $name shows does not clear ExecStart= first:"$'\n'"$(cat "$dropin")"
    verify_clean "$copies/$checked" "$checked with its drop-in ${dropin##*/}:"$'\n'"$(cat "$dropin")"
  done
  # Its credential and the option that reads it.
  grep -qx 'LoadCredential=registry-password:/etc/tavlora/registry-password' "$dir"/dropin-*.conf ||
    fail "$name shows no LoadCredential= for the registry password"
  grep -q -- '--registry-password-file ${CREDENTIALS_DIRECTORY}/registry-password$' \
    "$dir"/dropin-*.conf || fail "$name shows no --registry-password-file for the credential"
  # The TLS pair as credentials, and the options that read them.
  for credential in tls-cert:/etc/letsencrypt/live/lobby.example/fullchain.pem \
    tls-key:/etc/letsencrypt/live/lobby.example/privkey.pem; do
    grep -qx "LoadCredential=$credential" "$dir"/dropin-*.conf ||
      fail "$name shows no LoadCredential=$credential"
  done
  tls="$(grep -l -- '--tls-key ${CREDENTIALS_DIRECTORY}/tls-key$' "$dir"/dropin-*.conf | head -n 1)"
  if [ -z "$tls" ]; then
    fail "$name shows no --tls-key for the credential"
  elif ! grep -q -- '--tls-cert ${CREDENTIALS_DIRECTORY}/tls-cert ' "$tls"; then
    fail "$name shows no --tls-cert for the credential:"$'\n'"$(cat "$tls")"
  else
    # The specifier %d names the same folder as the variable; verify resolves
    # specifiers, so an unknown one is reported and %d is not.
    mkdir -p "$work/specifier/$name.d"
    cp "$copies/$name" "$work/specifier/"
    sed 's/\${CREDENTIALS_DIRECTORY}/%d/g' "$tls" >"$work/specifier/$name.d/tls.conf"
    verify_clean "$work/specifier/$checked" "$checked with %d in place of \${CREDENTIALS_DIRECTORY}"
    sed -i 's/%d/%Q/' "$work/specifier/$name.d/tls.conf"
    out="$(verify "$work/specifier/$checked")"
    case "$out" in
      *"Failed to resolve unit specifiers"*) ;;
      *) fail "systemd-analyze verify did not report an unknown specifier on $checked:"$'\n'"$out" ;;
    esac
    rm -rf "$work/specifier"
  fi
  # The empty ExecStart= is what makes a drop-in work: without it the unit has two.
  mkdir -p "$work/two/$name.d"
  cp "$copies/$name" "$work/two/"
  grep -vx 'ExecStart=' "$dir/dropin-1.conf" >"$work/two/$name.d/options.conf"
  out="$(verify "$work/two/$checked")"
  case "$out" in
    *"more than one ExecStart= setting"*) ;;
    *) fail "a drop-in without the empty ExecStart= was not refused on $checked:"$'\n'"$out" ;;
  esac
  rm -rf "$dir"
done
# A credential line that systemd does not take is reported.
mkdir -p "$copies/$template_name.d"
printf '[Service]\nLoadCredential=../registry-password:/etc/tavlora/registry-password\n' \
  >"$copies/$template_name.d/bad.conf"
out="$(verify "$copies/tavlora-server@a.service")"
case "$out" in
  *"Credential name"*) ;;
  *) fail "systemd-analyze verify did not report a bad credential name:"$'\n'"$out" ;;
esac

# 3. Settings the service's readiness, stop, restart and descriptor use depend
# on, and hardening as systemd rates it, in both units.
for unit in "$plain" "$template"; do
  name="${unit##*/}"
  # Exposure at most 2.0 of 10 ("OK" or better).
  if ! out="$(systemd-analyze security --offline=yes --threshold=20 "$unit" 2>&1)"; then
    fail "$name: exposure above 2.0:"$'\n'"$(grep -E '✗|Overall' <<<"$out")"
  fi
  value() { sed -n "s/^$1=//p" "$unit" | tail -n 1; }
  [ "$(value Type)" = notify ] || fail "$name: Type is '$(value Type)', not notify"
  [ "$(value KillSignal)" = SIGTERM ] || fail "$name: KillSignal is '$(value KillSignal)', not SIGTERM"
  [ "$(value Restart)" = on-failure ] || fail "$name: Restart is '$(value Restart)', not on-failure"
  # A reload is SIGHUP, on which the service reads its TLS pair again.
  [ "$(value ExecReload)" = '/bin/kill -HUP $MAINPID' ] ||
    fail "$name: ExecReload is '$(value ExecReload)', not /bin/kill -HUP \$MAINPID"
  stop="$(value TimeoutStopSec)"
  stop="${stop%s}"
  [[ "$stop" =~ ^[0-9]+$ ]] && [ "$stop" -gt "$drain" ] ||
    fail "$name: TimeoutStopSec '$(value TimeoutStopSec)' is not above the ${drain} s drain timeout"
  files="$(value LimitNOFILE)"
  [[ "$files" =~ ^[0-9]+$ ]] && [ "$files" -ge 65536 ] || fail "$name: LimitNOFILE '$files' is not raised"
  for setting in DynamicUser=yes NoNewPrivileges=yes ProtectSystem=strict ProtectHome=yes \
    PrivateTmp=yes; do
    [ "$(value "${setting%%=*}")" = "${setting#*=}" ] || fail "$name: $setting is not set"
  done
  # The notification socket is a Unix socket.
  grep -q '^RestrictAddressFamilies=.*AF_UNIX' "$unit" || fail "$name: AF_UNIX is not allowed"
done

# 4. Staged for a package: DESTDIR moves the files, not the paths inside them.
stage="$work/stage"
DESTDIR="$stage" "$cmake" --install "$build" --prefix /usr >/dev/null || fail "staged install"
[ -x "$stage/usr/bin/tavlora-server" ] || fail "no staged usr/bin/tavlora-server"
for name in "$plain_name" "$template_name"; do
  staged="$stage/usr/lib/systemd/system/$name"
  start="$(grep '^ExecStart=' "$staged" 2>/dev/null)"
  [[ "$start" == "ExecStart=/usr/bin/tavlora-server" || "$start" == "ExecStart=/usr/bin/tavlora-server "* ]] ||
    fail "staged $name: ExecStart is '$start', not /usr/bin/tavlora-server"
  grep -q "$stage" "$staged" && fail "staged $name names the staging folder"
done

# 5. certbot's deploy hook: nothing for another certificate; a restart while
# the unit's credentials are copies made at its start; a reload where the
# service reads the renewed files themselves (no credentials, or systemd
# copying them again on a reload). A stand-in systemctl answers `show` from
# SHOW_LoadCredential and SHOW_RefreshOnReload (unset: a systemd without the
# setting) and logs every other call.
hook="$(dirname "$0")/../packaging/certbot/tavlora-server"
bin="$work/hook-bin"
mkdir -p "$bin"
cat >"$bin/systemctl" <<'STANDIN'
#!/bin/sh
if [ "$1" = show ]; then
  case "$2" in
    --property=LoadCredential) printf '%s\n' "${SHOW_LoadCredential:-}" ;;
    --property=RefreshOnReload)
      [ -n "${SHOW_RefreshOnReload+set}" ] || exit 1
      printf '%s\n' "$SHOW_RefreshOnReload"
      ;;
  esac
  exit 0
fi
echo "$*" >>"$HOOK_LOG"
STANDIN
chmod +x "$bin/systemctl"
live=/etc/letsencrypt/live/lobby.example
credential="tls-key:$live/privkey.pem"
log="$work/hook.log"
# lineage | LoadCredential | RefreshOnReload ("-": unknown to systemd) | the calls expected
while IFS='|' read -r lineage loads refresh expected; do
  : >"$log"
  settings=(PATH="$bin:$PATH" HOOK_LOG="$log" RENEWED_LINEAGE="$lineage"
    SHOW_LoadCredential="$loads")
  [ "$refresh" = - ] || settings+=(SHOW_RefreshOnReload="$refresh")
  env -u SHOW_RefreshOnReload "${settings[@]}" sh "$hook" ||
    fail "the deploy hook failed for '$lineage' '$loads' '$refresh'"
  [ "$(cat "$log")" = "$expected" ] ||
    fail "the deploy hook for '$lineage' '$loads' '$refresh' called '$(cat "$log")', not '$expected'"
done <<CASES
/etc/letsencrypt/live/other.example|$credential|-|
$live|$credential|-|restart tavlora-server.service
$live|$credential|extensions|restart tavlora-server.service
$live|$credential|extensions credentials|reload tavlora-server.service
$live||-|reload tavlora-server.service
CASES

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "units installed, verified and hardened; their drop-ins verified; the deploy hook chose its verb"
