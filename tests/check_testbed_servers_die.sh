#!/usr/bin/env bash
# Ends the test bed while its command runs, the way an interrupted run or a
# timeout does, and checks that the DNS server it started ends with it.
set -u
testbed=${1:?usage: check_testbed_servers_die.sh TESTBED}
failures=0
# Background jobs get process groups of their own, so a signal can go to a
# whole group as the terminal sends Ctrl-C, and SIGINT is not ignored.
set -m

# Children of process $1 named $2 (at most 15 characters, as the kernel keeps it).
children_named() {
  local stat
  for stat in /proc/[0-9]*/stat; do
    read -r pid comm _ ppid _ 2>/dev/null <"$stat" || continue
    if [[ $ppid == "$1" && $comm == "($2)" ]]; then
      echo "$pid"
    fi
  done
}

# Gone, or a zombie that nothing has reaped yet.
is_dead() {
  local state
  state=$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null)
  [[ -z $state || $state == Z ]]
}

# server option | server's name | how the test bed is ended
cases=(
  "|dnsmasq|kill -INT -PGID"
  "|dnsmasq|kill -TERM PID"
  "|dnsmasq|kill -KILL PID"
  "--silent-server|ostrevane-testb|kill -INT -PGID"
  "--silent-server|ostrevane-testb|kill -KILL PID"
)
for case in "${cases[@]}"; do
  IFS='|' read -r option name how <<<"$case"
  label="${option:-dnsmasq} / $how"
  "$testbed" $option -- sleep 60 >/dev/null 2>&1 &
  bed=$!
  command_pid= server=
  for _ in $(seq 100); do
    command_pid=$(children_named "$bed" sleep)
    [[ -n $command_pid ]] && break
    sleep 0.1
  done
  server=$(children_named "$bed" "$name")
  if [[ -z $command_pid || -z $server ]]; then
    echo "FAIL: $label: the test bed did not start its server and command"
    failures=$((failures + 1))
    kill -KILL "$bed" 2>/dev/null
    wait "$bed" 2>/dev/null
    continue
  fi
  how=${how//PGID/$bed}
  how=${how//PID/$bed}
  $how
  wait "$bed" 2>/dev/null
  for _ in $(seq 50); do
    is_dead "$server" && break
    sleep 0.1
  done
  if is_dead "$server"; then
    echo "ok: $label: server $server ended with the test bed"
  else
    echo "FAIL: $label: server $server outlived the test bed"
    failures=$((failures + 1))
    kill -KILL "$server"
  fi
  kill -KILL "$command_pid" 2>/dev/null
done
exit $((failures != 0))
