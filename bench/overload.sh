#!/bin/bash
# The running server offered more SIP calls than it carries: phase 6 of bench/sip_load.sh alone, on the
# same home, phones and pinned cores. CAPACITY (calls a second the server carries on CORES, found with
# `PHASES=2 bench/sip_load.sh`; 300 when unset) is offered at 2x and 5x for OVERLOAD_SECONDS (60) each,
# then at 0.5x (OVERLOAD_FACTORS). Other knobs as in bench/sip_load.sh.
#
#   CAPACITY=300 bench/overload.sh
#   PHASES="2 6" bench/overload.sh          # measure the capacity first, then overload it
# --help prints the text above and runs nothing.
for arg in "$@"; do
  if [ "$arg" = "--help" ] || [ "$arg" = "-h" ]; then
    echo "usage: bench/overload.sh (no arguments; the settings are environment variables)"
    sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0" | sed '$d'
    exit 0
  fi
done
set -euo pipefail
PHASES=${PHASES:-6} exec "$(dirname "$0")/sip_load.sh" "$@"
