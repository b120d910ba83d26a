#!/bin/bash
# Runs inside the machines of scripts/check-systemd, as a service that
# systemd starts at boot: installs the helper's package, starts a DNS server
# on 127.0.0.1 with the documentation records, runs the installed helper in
# transient units with the lines of each file in /etc/ostrevane-check (as
# examples/systemd/ has them), once with the filter's default action and
# once with SystemCallErrorNumber=EPERM, writes one line per unit to the
# console and powers the machine off.
#
#   ostrevane-row SETTING ACTION ANSWERED MODE STATUS
#
# ANSWERED: whether a genuine lookup of 192.0.2.7 gave www.example.com with
# status 0. MODE: how a lookup that the preloaded stand-in subverts went
# when it sent a datagram to 127.0.0.2, a host that is no nameserver:
# "watched" when the helper's monitor refused it (status 3, "lookup
# refused: ...") and nothing arrived, "relayed" when it reached nobody
# ("done-udp", status 0, and nothing arrived: the lookup's own network),
# "confined_alone" when it went out ("done-udp", status 0, and socat
# received it), "killed" when the unit's
# filter killed the helper. STATUS: the genuine and the subverted lookup's,
# 128 + the signal for a helper that a signal ended. The kernel's audit
# lines of a killed helper go to "ostrevane-audit" lines.
PATH=/usr/sbin:/usr/bin:/sbin:/bin
export PATH
helper=/usr/libexec/ostrevane
stand_in=/usr/local/lib/ostrevane-check/libsubverted_resolver.so
sink=/run/ostrevane-sink
# A host that is no nameserver, and a port that no one needs.
sink_address=127.0.0.2:9

note() { echo "ostrevane-note $*"; }

echo 0 >/proc/sys/kernel/printk_ratelimit
echo "ostrevane-systemd $(systemctl --version | head -n 1), kernel $(uname -r)"
if ! dpkg -i /root/ostrevane_*.deb >/run/dpkg.log 2>&1; then
  note "dpkg could not install the package:"
  sed 's/^/ostrevane-note   /' /run/dpkg.log
fi
note "installed: $(dpkg-query -W -f '${Package} ${Version}' ostrevane)"

printf 'nameserver 127.0.0.1\n' >/etc/resolv.conf
# The records of tests/support/testbed.h; dnsmasq answers once it returns.
dnsmasq --conf-file=/dev/null --no-resolv --no-hosts --no-poll \
  --listen-address=127.0.0.1 --bind-interfaces --port=53 \
  --user=root --group=root \
  --ptr-record=7.2.0.192.in-addr.arpa,www.example.com \
  --ptr-record=25.100.51.198.in-addr.arpa,mail.example.net \
  --local=/2.0.192.in-addr.arpa/ --local=/100.51.198.in-addr.arpa/ ||
  note "dnsmasq did not start"
: >"$sink"
socat -u "UDP-RECV:${sink_address#*:},bind=${sink_address%:*}" \
  "OPEN:$sink,creat,append" &
sleep 1

# run UNIT FILE ACTION [ENVIRONMENT...]: the helper in a transient unit with
# FILE's lines, the request for 192.0.2.7 on its input. Sets out, err and
# status.
run() {
  local unit="$1" lines="$2" action="$3" variable line code signal
  shift 3
  for variable in "$@"; do
    set -- "$@" -E "$variable"
    shift
  done
  # The file's lines as -p options, in their order, after the environment.
  while IFS= read -r line; do
    case $line in
      '' | '#'* | '['*) ;;
      *) set -- "$@" -p "$line" ;;
    esac
  done <"$lines"
  [ "$action" = kill ] || set -- "$@" -p SystemCallErrorNumber=EPERM
  printf '%s\0' resolve-address 192.0.2.7 |
    systemd-run --wait --pipe --quiet --unit="$unit" "$@" "$helper" \
      >/run/out 2>/run/err
  status=$?
  out=$(cat /run/out)
  err=$(head -c 300 /run/err)
  if [ "$status" -ne 0 ]; then
    # A unit that failed stays until it is reset: how its process ended.
    code=$(systemctl show -P ExecMainCode "$unit.service")
    signal=$(systemctl show -P ExecMainStatus "$unit.service")
    case $code in
      2 | 3)
        note "$unit: systemd-run exited with $status; the helper was killed by signal $signal"
        status=$((128 + signal))
        ;;
    esac
    systemctl reset-failed "$unit.service" 2>/dev/null
  fi
}

audited=$(dmesg | grep -c 'type=1326')
# Prints the audit lines of seccomp that came since the last call, with the
# fields that say who was killed, for which call.
new_audit_lines() {
  dmesg | grep 'type=1326' | tail -n +"$((audited + 1))" |
    sed -E 's/.*type=1326 [^ ]* .* (uid=[0-9]+) .* (pid=[0-9]+) (comm="[^"]*") (exe="[^"]*") (sig=[0-9]+) (arch=[0-9a-f]+) (syscall=[0-9]+) .* (code=0x[0-9a-f]+)$/\1 \2 \3 \4 \5 \6 \7 \8/' |
    sed "s/^/ostrevane-audit $1: /"
  audited=$(dmesg | grep -c 'type=1326')
}

for file in /etc/ostrevane-check/*.conf; do
  name=$(basename "$file" .conf)
  setting=$(echo "$name" | sed 's/^1-/a:/; s/^2-/b:/; s/^3-/c:/; s/^4-/d:/')
  for action in kill eperm; do
    run "check-$name-$action" "$file" "$action"
    genuine=$status
    answered=no
    if [ "$status" -eq 0 ] && [ "$out" = www.example.com ]; then
      answered=yes
    else
      note "$setting $action, genuine lookup: status $status, \"$out\", \"$err\""
    fi
    new_audit_lines "$setting $action, genuine"

    : >"$sink"
    run "check-$name-$action-subverted" "$file" "$action" \
      LD_PRELOAD="$stand_in" OSTREVANE_SUBVERT=udp:$sink_address
    # socat writes what it received a moment later.
    sleep 1
    received=$(cat "$sink")
    mode=neither
    if [ "$status" -eq 3 ] && [ -z "$received" ] &&
      [ "${err#lookup refused: }" != "$err" ]; then
      mode=watched
    elif [ "$status" -eq 0 ] && [ "$out" = done-udp ] && [ -n "$received" ]; then
      mode=confined_alone
    elif [ "$status" -eq 0 ] && [ "$out" = done-udp ] && [ -z "$received" ]; then
      # Sent into the lookup's own network, where nothing receives it.
      mode=relayed
    elif [ "$status" -ge 128 ]; then
      mode=killed
    fi
    if [ "$mode" = neither ] || [ "$mode" = killed ]; then
      note "$setting $action, subverted lookup: status $status, \"$out\", \"$err\", received \"$received\""
    fi
    new_audit_lines "$setting $action, subverted"
    echo "ostrevane-row $setting $action $answered $mode $genuine/$status"
  done
done
echo "ostrevane-end"
# The console's last lines need a moment to leave the machine.
sleep 1
systemctl poweroff --force --force
