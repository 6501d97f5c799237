#!/bin/sh
# tshark_memo answers as tshark does: the same output and exit status, a
# kept answer only for a byte-identical capture, wherever it lies.
# $1: tshark_memo, $2: the real tshark.
set -eu
memo="$1"
real="$2"
dir=$(mktemp -d /tmp/kel_tshark_memo_test.XXXXXX)
trap 'rm -rf "$dir"' EXIT
mkdir "$dir/answers"
export KEL_TSHARK="$real" KEL_TSHARK_MEMO="$dir/answers"

# A capture of one Ethernet frame of $2 bytes (link type 1).
capture() {
    {
        printf '\324\303\262\241\002\000\004\000\000\000\000\000\000\000\000\000\377\377\000\000\001\000\000\000'
        printf '\001\000\000\000\000\000\000\000'
        n=$2
        printf "\\$(printf %03o $((n & 255)))\\$(printf %03o $((n >> 8)))\\000\\000"
        printf "\\$(printf %03o $((n & 255)))\\$(printf %03o $((n >> 8)))\\000\\000"
        head -c "$n" /dev/zero
    } > "$1"
}
fail() {
    echo "tshark_memo: $*" >&2
    exit 1
}
answers() { find "$dir/answers" -mindepth 1 -maxdepth 1 ! -name '.new.*' | wc -l; }

capture "$dir/a.pcap" 60
want=$("$real" -r "$dir/a.pcap" -T fields -e frame.len 2>/dev/null)
[ "$want" = 60 ] || fail "tshark itself reads '$want'"
[ "$("$memo" -r "$dir/a.pcap" -T fields -e frame.len 2>/dev/null)" = 60 ] || fail "first answer"
[ "$(answers)" = 1 ] || fail "the answer was not kept"
[ "$("$memo" -r "$dir/a.pcap" -T fields -e frame.len 2>/dev/null)" = 60 ] || fail "kept answer"

# The same path with other bytes is a new question.
capture "$dir/a.pcap" 70
[ "$("$memo" -r "$dir/a.pcap" -T fields -e frame.len 2>/dev/null)" = 70 ] || fail "a stale answer for changed bytes"
[ "$(answers)" = 2 ] || fail "the changed capture's answer was not kept apart"

# The same bytes elsewhere: the kept answer, with that path in it.
capture "$dir/b.pcap" 60
[ "$("$memo" -r "$dir/b.pcap" -T fields -e frame.len 2>/dev/null)" = 60 ] || fail "answer for a copy"
[ "$(answers)" = 2 ] || fail "a copy of a capture asked tshark again"
err=$("$memo" -r "$dir/b.pcap" -Y 'frame.len ==' 2>&1 >/dev/null) && fail "a refused filter succeeded"
err2=$("$memo" -r "$dir/b.pcap" -Y 'frame.len ==' 2>&1 >/dev/null) && fail "a refused filter succeeded the second time"
[ -n "$err" ] && [ "$err" = "$err2" ] || fail "tshark's complaint not repeated: '$err' / '$err2'"
cp "$dir/b.pcap" "$dir/c.pcap"
both=$("$memo" -r "$dir/c.pcap" -Y 'frame.len ==' 2>&1) && fail "a refused filter succeeded on a copy"
real_both=$("$real" -r "$dir/c.pcap" -Y 'frame.len ==' 2>&1) && fail "tshark took the filter"
[ "$both" = "$real_both" ] || fail "joined output differs: '$both' / '$real_both'"
# What writes a file is tshark's own work every time.
"$memo" -r "$dir/b.pcap" -w "$dir/out.pcap" 2>/dev/null || fail "-w refused"
[ -s "$dir/out.pcap" ] || fail "-w wrote nothing"
rm "$dir/out.pcap"
"$memo" -r "$dir/b.pcap" -w "$dir/out.pcap" 2>/dev/null || fail "-w refused the second time"
[ -s "$dir/out.pcap" ] || fail "-w answered from the memo"
echo "tshark_memo answers as tshark"
