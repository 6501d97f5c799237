#!/bin/sh
# The frame oracle over every management frame the frame tests build: the
# tests run with the air capture on, then tshark reads the capture back.
# No packet may be malformed or carry an expert error. Fails without tshark.
set -eu
tests="$1"
pcap="${2:-/tmp/kel_air_oracle_$$.pcap}"
command -v tshark > /dev/null 2>&1 || { echo "tshark is required by the frame oracle" >&2; exit 1; }
rm -f "$pcap"
KEL_AIR_PCAP="$pcap" "$tests" --gtest_brief=1 --gtest_filter='Mgmt*:AppIe*:FrameOracle*:HtIe*'
[ -s "$pcap" ] || { echo "no capture written" >&2; exit 1; }
count=$(tshark -r "$pcap" -T fields -e frame.number 2> /dev/null | wc -l)
[ "$count" -gt 0 ] || { echo "no frames in the capture" >&2; exit 1; }
bad=$(tshark -r "$pcap" -Y '_ws.malformed || _ws.expert.severity >= 0x800000' -T fields \
      -e frame.number -e wlan.fc.type_subtype 2> /dev/null)
rm -f "$pcap"
if [ -n "$bad" ]; then
    echo "malformed or expert errors (frame, subtype):" >&2
    echo "$bad" >&2
    exit 1
fi
echo "$count frames decoded cleanly"
