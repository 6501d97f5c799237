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

# The whole-driver run names status codes beside their values and gives
# every signal strength in dBm.
out=$("$kelsim" 2>&1)
case "$out" in *"restart: status 0x0 (success)"*) ;; *) echo "run: statuses not named"; fail=1 ;; esac
case "$out" in *"0xC023002A (paused)"*) ;; *) echo "run: the paused send's status not named"; fail=1 ;; esac
case "$out" in *"connection completion"*"status 0x0 (success)"*) ;;
    *) echo "run: the connection completion's status not named"; fail=1 ;; esac
if echo "$out" | grep "RSSI" | grep -qv "RSSI -[0-9]* dBm"; then echo "run: an RSSI not in dBm"; fail=1; fi

# Each case: the arguments, then the option the message must name.
check() {
    name="$1"
    shift
    err=$("$kelsim" "$@" 2>&1 >/dev/null)
    status=$?
    [ "$status" -eq 2 ] || { echo "$*: status $status, not 2"; fail=1; }
    case "$err" in *"$name"*) ;; *) echo "$*: the message does not name $name: $err"; fail=1 ;; esac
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
exit $fail
