#!/usr/bin/env bash
# Fuzzes the H.323 stack's signalling decoders with libFuzzer (never in CI; the seeds run in CI
# through h323/tests/fuzz_seeds_test.cpp). Builds the targets with clang outside the CMake tree (the
# base library's core and sockets, the ASN.1 runtime, the generated H.245, H.235, H.225.0, VelkExt,
# X.880 and H.450 classes and the stack, ASan and UBSan), seeds each from bench/fuzz/seeds and runs it for a fixed time.
#
#   bench/fuzz_h323.sh                 every target, 600 s each
#   FUZZ_SECONDS=120 bench/fuzz_h323.sh q931 tpkt
#
# Targets: q931 (a Q.931 message decoded, every element reader run on it, encoded and read back),
# signal (call-signalling PDUs read through the TCP transport from a TPKT byte stream handed out in
# runs of the first octet's size; what reads is written and read back to the same octets), tpkt
# (the same stream read as bare TPKT frames; every PDU exactly as long as its frame says), h450
# (supplementary-service content of a received signalling PDU routed by a connection's dispatcher to
# its call transfer, hold and name handlers; the first octet splits the rest into entries), ras (a
# RAS datagram read, written back and dispatched by a gatekeeper server without sockets and by a
# gatekeeper client) and control (H.245 data handed to a live connection with its negotiators; every
# answer must encode). Work
# folder: build/fuzz-h323 (corpora grow there; crashes land in build/fuzz-h323/<target>/).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${FUZZ_SECONDS:-600}
work=${FUZZ_DIR:-$root/build/fuzz-h323}
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(q931 signal tpkt h450 ras control)

. "$root/bench/fuzz_common.sh"
fuzz_install fuzz_h323 libgsm1-dev libasound2-dev

flags=(-std=c++20 -g -O1 -fno-omit-frame-pointer -fnon-call-exceptions -fsanitize=address,undefined
       -fno-sanitize-recover=undefined -I"$root/asn/include" -I"$root/velklib/include" -I"$root/asn/tests"
       -I"$root/h323/include" -I"$root/VkTCL/include" -I"$root/media/settings/include" -I"$root/codecs/include"
       -I"$root/codecs/src" -I"$root/bench/fuzz"
       -I"$work/gen")
# The base library without its folder part (its sound channel on ALSA is the stack's default audio
# device), the runtime, the call-control layer (the process-wide call numbers), the stack, the media
# settings it reads and the G.711 and GSM codecs of its own media (GSM on libgsm).
sources=()
for f in "$root"/velklib/src/*.cpp; do
  case $(basename "$f" .cpp) in
    Directory) ;;
    *) sources+=("$f") ;;
  esac
done
sources+=("$root"/asn/src/*.cpp "$root"/VkTCL/src/*.cpp "$root"/h323/source/*.cpp "$root"/media/settings/src/*.cpp
          "$root"/codecs/src/{G711,Gsm,CodecTrace}.cpp)
mkdir -p "$work/obj" "$work/gen/asn"
# Generated once; the generator rewrites only the units whose text changed.
gen() {
  local module=$1 units=$2 uses=() u
  shift 2
  for u in "$@"; do uses+=(--use "${u}_:$u:$root/asn/modules/$u.asn"); done
  python3 "$root/asn/gen/asngen.py" --module "$root/asn/modules/$module.asn" --prefix "${module}_" \
    --out "$work/gen/asn" --header "$module" --units "$units" ${uses[@]+"${uses[@]}"}
}
gen H245 12
gen H235 2
gen H225 8 H245 H235
gen VelkExt 1 H245 H235 H225
gen X880 1
gen H4501 1 H245 H235 H225 X880
gen H4502 1 H245 H235 H225 X880 H4501
gen H4504 1 H245 H235 H225 X880 H4501
gen H4508 1 H245 H235 H225 X880 H4501 H4504
sources+=("$work"/gen/asn/*.cpp)
# An object is made again when its source or any header it may read is newer.
objects=()
for s in "${sources[@]}"; do
  # The call-control layer's sources share names with the base library's.
  case $s in
    "$root"/VkTCL/*) obj="$work/obj/VkTCL_$(basename "$s" .cpp).o" ;;
    "$root"/codecs/*) obj="$work/obj/codecs_$(basename "$s" .cpp).o" ;;
    *) obj="$work/obj/$(basename "$(dirname "$s")")_$(basename "$s" .cpp).o" ;;
  esac
  if [ ! -f "$obj" ] || [ "$s" -nt "$obj" ] ||
     [ -n "$(find "$root/asn/include" "$root/velklib/include" "$root/VkTCL/include" "$root/h323/include" \
               "$root/codecs/include" "$work/gen" \
               -newer "$obj" -name '*.h' -print -quit)" ]; then
    clang++ "${flags[@]}" -fsanitize=fuzzer-no-link -c "$s" -o "$obj"
  fi
  objects+=("$obj")
done

# See fuzz_sip.sh: memory stays with the process and the quarantine is smaller.
export ASAN_OPTIONS=${ASAN_OPTIONS:-allocator_release_to_os_interval_ms=-1:quarantine_size_mb=64}
# The ASN.1 runtime keeps freed blocks poisoned in per-thread lists linked through the blocks; a leak
# check between two inputs must follow those links to see the blocks as kept.
export LSAN_OPTIONS=${LSAN_OPTIONS:-use_poisoned=1}

status=0
for t in "${targets[@]}"; do
  exe="$work/fuzz_h323_$t"
  clang++ "${flags[@]}" -fsanitize=fuzzer "$root/bench/fuzz/fuzz_h323_$t.cpp" "${objects[@]}" -lgsm -lasound -ldl -lpthread -o "$exe"
  mkdir -p "$work/$t/corpus"
  cp -n "$root/bench/fuzz/seeds/h323_$t/"* "$work/$t/corpus/" 2>/dev/null || true
  echo "== fuzz_h323_$t for ${seconds}s"
  # A finding ends that target's run (crash-* beside its corpus); the other targets still run.
  if ! (cd "$work/$t" && "$exe" -max_total_time="$seconds" -max_len=8192 -timeout=10 -rss_limit_mb=2048 \
          -print_final_stats=1 corpus > run.log 2>&1); then
    echo "fuzz_h323_$t: finding, see $work/$t/run.log and $work/$t/crash-*"
    status=1
  fi
  grep -E '^(Done|stat::)' "$work/$t/run.log" || true
done
exit $status
