#!/bin/sh
# The runner's options: --help prints to standard output; a bad value or an
# unknown option names the option on standard error and ends with status 2.
set -u
kelsim="$1"
fail=0
out=$("$kelsim" --help 2>/dev/null)
status=$?
[ "$status" -eq 0 ] || { echo "--help: status $status"; fail=1; }
case "$out" in *"usage: kelsim"*"--ap-channel"*) ;; *) echo "--help: no usage on standard output"; fail=1 ;; esac
case "$out" in *"links no stand-in"*) ;;
    *) echo "--help: does not say the runner links no stand-in"; fail=1 ;; esac
# Every PCI device id the attach dispatch takes, on its family's line.
for fam in "kr7300 0x0030 0x0031 0x0032 0x0033 0x0034 0x0036 0x0037 0xABCD" \
           "kr7200 0x000B 0x0023 0x0024 0x0027 0x0029 0x002A 0x002B 0x002C 0x002D 0x002E" \
           "kr7100 0x0013 0x001D 0x1113 0xF013 0x001A 0x001B 0x001C 0x1014 0xFF19"; do
    echo "$out" | grep -q "^  $fam  (" || { echo "--help: no line \"$fam\""; fail=1; }
done

# What each family runs, a line each.
for fam in kr7300 kr7200 kr7100; do
    echo "$out" | grep -q "^  $fam: the whole driver" || { echo "--help: does not say what a $fam runs"; fail=1; }
done

# The whole-driver run names status codes beside their values and gives
# every signal strength in dBm.
out=$("$kelsim" 2>&1)
case "$out" in *"restart: status 0x0 (success)"*) ;; *) echo "run: statuses not named"; fail=1 ;; esac
case "$out" in *"0xC023002A (paused)"*) ;; *) echo "run: the paused send's status not named"; fail=1 ;; esac
case "$out" in *"connection completion"*"status 0x0 (success)"*) ;;
    *) echo "run: the connection completion's status not named"; fail=1 ;; esac
if echo "$out" | grep "RSSI" | grep -qv "RSSI -[0-9]* dBm"; then echo "run: an RSSI not in dBm"; fail=1; fi

# Each case: the arguments, then the option the message must name. A
# refused run prints nothing on standard output: it never started.
check() {
    name="$1"
    shift
    err=$("$kelsim" "$@" 2>&1 >/tmp/kelsim_options_out.$$)
    status=$?
    [ "$status" -eq 2 ] || { echo "$*: status $status, not 2"; fail=1; }
    case "$err" in *"$name"*) ;; *) echo "$*: the message does not name $name: $err"; fail=1 ;; esac
    [ -s /tmp/kelsim_options_out.$$ ] && { echo "$*: ran before refusing"; fail=1; }
    rm -f /tmp/kelsim_options_out.$$
}
check --ap-channel --ap-channel 15
check --ap-channel --ap-channel 0
check --ap-channel --ap-channel 37
check --ap-channel --ap-channel abc
check --ap-channel --ap-channel -3
check --ap-channel --ap-channel
check --channel --hal --channel 99
check --channel --hal --channel 2412x
check --mac-rev --hal --mac-rev 16
check --country --hal --country 1000
check --width --hal --width ht80
check --bogus --bogus
check --ap-channel --hal --ap-channel 36
check --wpa2 --wpa2
check --wpa2 --wpa2 short
check --wpa2 --wpa2 0123456789012345678901234567890123456789012345678901234567890123
check --wpa2 --hal --wpa2 "a passphrase"
check --amp-pals --amp-pals --hal
check --amp-pals --amp-pals --ap-channel 6
check --amp-pals --amp-pals --wpa2 "a passphrase"
# A capture that cannot be written, on each family's run.
check --pcap --pcap ""
check --pcap --pcap /nonexistent-dir/air.pcap
check --pcap --hal --pcap /nonexistent-dir/air.pcap
check --pcap --devid 0x13 --pcap /nonexistent-dir/air.pcap
check --pcap --devid 0x24 --pcap /nonexistent-dir/air.pcap
# A channel the chip's list for the default country lacks: 12-14 and 144
# there, 5 GHz on a 2 GHz-only kr7200 board.
check --ap-channel --ap-channel 14
check --ap-channel --ap-channel 12
check --ap-channel --ap-channel 144
check --ap-channel --devid 0x13 --ap-channel 14
check --ap-channel --devid 0x24 --mac-version 0xC0 --ap-channel 36
# Hexadecimal where a decimal value is meant, and an option given twice.
check --ap-channel --ap-channel 0x6
check --country --hal --country 0x348
check --mac-rev --hal --mac-rev 0x3
check --channel --devid 0x13 --hal --channel 0x96C
check --ap-channel --ap-channel 6 --ap-channel 11
check --channel --hal --channel 2412 --channel 2437
check --pcap --pcap a.pcap --pcap b.pcap
check --mac-version --devid 0x13 --mac-version 5 --mac-version 7
check --devid --hal --devid 0x99
# What a kr7100 lacks is refused with the reason and what the family runs;
# what it has is not refused.
says() {
    text="$1"
    shift
    err=$("$kelsim" "$@" 2>&1 >/dev/null)
    case "$err" in *"$text"*) ;; *) echo "$*: the refusal does not say \"$text\": $err"; fail=1 ;; esac
}
check --width --devid 0x13 --hal --width ht20
says "no HT" --devid 0x13 --hal --width ht20
says "a kr7100 runs the whole driver" --devid 0x13 --hal --width ht20
check --amp-pals --devid 0x13 --amp-pals
check --wpa2 --devid 0x13 --wpa2 short
check --wpa2 --devid 0x13 --hal --wpa2 "a passphrase"
# 5 GHz on the 2.4 GHz radios (kr7130, kr7150), with what the family runs.
check --ap-channel --devid 0x13 --mac-version 7 --ap-channel 36
check --ap-channel --devid 0x13 --mac-version 15 --ap-channel 36
says "a kr7100 runs" --devid 0x13 --mac-version 7 --ap-channel 36
# WPA2-PSK on a kr7100 runs to the end.
out=$("$kelsim" --devid 0x13 --wpa2 "kelwifi passphrase" 2>&1)
status=$?
[ "$status" -eq 0 ] || { echo "--devid 0x13 --wpa2: status $status"; fail=1; }
case "$out" in *"handshake:"*"2 key(s) installed"*"kelsim: done"*) ;;
    *) echo "--devid 0x13 --wpa2: no handshake with its keys: $out" | tail -5; fail=1 ;; esac
exit $fail
