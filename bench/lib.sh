# Shared by bench/run and bench/profile. Sourced; expects ROOT, BENCH, BUILD,
# SERVER_BIN, SERVICE_PORT, BUILD_IT, NETNS, ORIG_ARGS and CORES to be set;
# BUILD_TARGETS (default: the service) and RESERVED_CORES (default CORES) may be.

# Installs what is missing, builds the release build, and re-runs the calling
# script in a private network namespace (only loopback) when it can, so that
# no other process can hold the service's port or see the load.
#   bench_setup EXTRA_PACKAGE...
bench_setup() {
  if [ -z "${BENCH_STAGE2:-}" ]; then
    source "$ROOT/scripts/deps.sh"
    local tools=(wrk nginx-light libbenchmark-dev util-linux iproute2 procps "$@")
    command -v python3 >/dev/null || tools+=(python3)
    need_packages "${BUILD_PACKAGES[@]}" "${tools[@]}"
    if [ "$BUILD_IT" = 1 ]; then
      cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVLORA_BENCH=ON \
        -DTAVLORA_TESTS=OFF >/dev/null
      ninja -C "$BUILD" ${BUILD_TARGETS:-tavlora-server}
    fi
    [ -x "$SERVER_BIN" ] || { echo "no $SERVER_BIN: run without --no-build" >&2; exit 1; }
    if [ "$NETNS" = 1 ] && [ "$(id -u)" = 0 ] && unshare -n true 2>/dev/null; then
      exec unshare -n env BENCH_STAGE2=netns "$0" "${ORIG_ARGS[@]}"
    fi
    export BENCH_STAGE2=host
  fi
  if [ "$BENCH_STAGE2" = netns ]; then
    ip link set lo up
  fi
  TOOL=(python3 "$BENCH/tool.py")
  if "${TOOL[@]}" wait "$SERVICE_PORT" --timeout 0.2 2>/dev/null; then
    echo "port $SERVICE_PORT is taken; stop what holds it, or run as root for a private namespace" >&2
    exit 1
  fi
  ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
}

# "0-2,5" -> "0 1 2 5"
expand_cpus() {
  local part parts out=()
  IFS=, read -ra parts <<<"$1"
  for part in "${parts[@]}"; do
    if [[ "$part" == *-* ]]; then
      out+=($(seq "${part%-*}" "${part#*-}"))
    else
      out+=("$part")
    fi
  done
  echo "${out[@]}"
}

# The first CORES of this process's CPUs for the servers, the next ones up to
# RESERVED_CORES for helpers (Redis), the rest for wrk: sets ALL_CPUS,
# SERVER_CPUS, WRK_CPUS and WRK_THREADS.
bench_cpus() {
  local reserved="${RESERVED_CORES:-$CORES}"
  ALL_CPUS=($(expand_cpus "$(awk '/^Cpus_allowed_list/ {print $2}' /proc/self/status)"))
  if [ "${#ALL_CPUS[@]}" -le "$reserved" ]; then
    echo "need more than $reserved cores (have ${#ALL_CPUS[@]}): wrk runs on the others" >&2
    exit 1
  fi
  server_cpus "$CORES"
  local wrk=("${ALL_CPUS[@]:$reserved}")
  WRK_CPUS="$(IFS=,; echo "${wrk[*]}")"
  WRK_THREADS="${#wrk[@]}"
}

# Sets SERVER_CPUS to the first N of ALL_CPUS.
server_cpus() {
  SERVER_CPUS="$(IFS=,; echo "${ALL_CPUS[*]:0:$1}")"
}

# Stops one process this script started: TERM, then KILL after 5 s.
stop_pid() {
  local pid="$1"
  [ -n "$pid" ] || return 0
  kill "$pid" 2>/dev/null || true
  for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
  kill -9 "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

# The source the build came from, for the record.
source_version() {
  git -C "$ROOT" describe --always --dirty 2>/dev/null || echo "unknown"
}
