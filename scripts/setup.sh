#!/usr/bin/env bash
# Installs the Debian packages Tarvo builds and runs with (`setup.sh run`, what scripts/run.sh needs),
# or those and every test tool besides (`setup.sh` or `setup.sh test`, for scripts/test.sh, bench.sh
# and tsan.sh). Quiet and quick when all are present.
set -euo pipefail

mode=${1:-test}
case "$mode" in
  run | test) ;;
  -h | --help)
    echo "Usage: scripts/setup.sh [run|test]: the packages to build and run the server (run), or those and the test tools (test, the default)"
    exit 0
    ;;
  *)
    echo "setup: unknown mode '$mode' (run or test)" >&2
    exit 2
    ;;
esac

# Building and running the server and its tools.
run_packages=(
  build-essential cmake ninja-build ccache lld pkg-config
  libgtest-dev libgmock-dev  # the build's configuration step looks for them even when no test is built
  libsystemd-dev libxerces-c-dev libssl-dev libboost-regex-dev
  libgsm1-dev libspeex-dev libsqlite3-dev libpq-dev
  libasound2-dev libacl1-dev
  libosip2-dev libc-ares-dev
  python3  # the ASN.1 message classes are generated at build time
  # Speech codecs: the signal processing of G.729 Annex A and G.723.1 (linked into the server).
  libbcg729-dev libavcodec-dev libavutil-dev
  # The COM wire: WebSocket on Boost.Beast (headers), JSON-RPC on nlohmann-json.
  libboost-dev nlohmann-json3-dev
)

# The tests, benchmarks and their peers and oracles; none of them is linked into the server.
test_packages=(
  gdb
  libc6-dbg  # the C library's types, for the tests that read a running server's heap through gdb
  libbenchmark-dev sqlite3 iproute2 sox
  stun-server stun-client
  sip-tester sipsak dnsmasq-base
  baresip-core  # a real SIP phone for the registrar and presence tests (run as a peer)
  postgresql  # the CDR database tests start a server of their own
  tzdata      # dates checked in fixed time zones
  # Test-only references of the media DSP tests: a reference G.711 coder and concealment, and speech
  # made at test time.
  libspandsp-dev espeak-ng
  # The echo tests' reference canceller; the dissector that reads the DTMF tests' telephone events.
  libspeexdsp-dev
  tshark
  # The standby pair tests capture the keep-alive link of their network namespaces.
  tcpdump
  # The reference tool the codec tests decode and encode with.
  ffmpeg
  # The compressor tests: the schema verdict on codec lists is checked against xmllint's.
  libxml2-utils
  # The script-signing tests: signatures made by the openssl program must verify.
  openssl
  # The mail tests' SMTP server (run by Debian's python3, which the tests call by its path).
  python3-aiosmtpd
  # The Python test client's WebSocket library (also the desktop-client example of the README).
  python3-websockets
)

packages=("${run_packages[@]}")
[ "$mode" = test ] && packages+=("${test_packages[@]}")

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
