# Installs missing Debian packages. Sourced by the other scripts.
#   need_packages PACKAGE...
need_packages() {
  local missing=()
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  local sudo=""
  if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null || { echo "need root or sudo to install ${missing[*]}" >&2; return 1; }
    sudo="sudo"
  fi
  export DEBIAN_FRONTEND=noninteractive
  if ! $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"; then
    $sudo apt-get update -q
    $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
  fi
}

# What building the service and its tests needs.
BUILD_PACKAGES=(cmake ninja-build g++ libboost1.81-dev libboost-program-options1.81-dev libgtest-dev)
# What the tests use beside the build: Prometheus and promtool for the metrics,
# nginx in front of instances, systemd-analyze for the unit.
TEST_PACKAGES=(prometheus nginx systemd)
# The Redis stores: hiredis and pkg-config to build them, real servers and redis-cli for their tests.
BUILD_PACKAGES+=(pkgconf libhiredis-dev)
# Telling systemd that the service is ready and that it stops (sd_notify).
BUILD_PACKAGES+=(libsystemd-dev)
# Asio's io_uring backend, for a build with -DTAVLORA_IO_URING=ON.
BUILD_PACKAGES+=(liburing-dev)
TEST_PACKAGES+=(redis-server redis-tools)
# ps, to see what a service's command line shows.
TEST_PACKAGES+=(procps)
# TLS on the listener: OpenSSL to build with; the openssl CLI makes the tests'
# certificates and, with curl, talks to the service over TLS.
BUILD_PACKAGES+=(libssl-dev)
TEST_PACKAGES+=(openssl curl)
