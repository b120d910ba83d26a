#!/usr/bin/env bash
# Checks that the RES_OPTIONS values the documents and the manual page tell
# a parent to set work as written: each is passed, exactly as the reader
# sees it, in the helper's environment against a server that never
# answers, and the lookup must fail within the bound its timeout and
# attempts promise.
#
#   check_doc_res_options.sh HELPER SOURCE_DIR MANPAGE
#
# The documents are SOURCE_DIR/README.md and every SOURCE_DIR/docs/*.md as
# they stand when the test runs; the README and the manual page must give a
# value, another document may give none.
# Meant to run inside the test network with a silent server
# (ostrevane-testbed --silent-server); it lays a resolver configuration
# without options of its own, so only the environment can shorten the wait.
set -euo pipefail

if (($# != 3)); then
  echo "usage: $0 HELPER SOURCE_DIR MANPAGE" >&2
  exit 2
fi
helper=$1
source_dir=$2
manpage=$3
export LC_ALL=C.UTF-8

work=$(mktemp -d)
trap 'umount /etc/resolv.conf 2>/dev/null || true; rm -rf "$work"' EXIT
groff -man -Tutf8 -P-cbou "$manpage" >"$work/manual.txt"

# The resolver's defaults (five seconds, two attempts) stand unless the
# environment says otherwise.
printf 'nameserver 127.0.0.1\n' >"$work/resolv.conf"
mount --bind "$work/resolv.conf" /etc/resolv.conf

failures=0
fail() {
  echo "FAIL $*" >&2
  failures=$((failures + 1))
}

expected_err='getnameinfo() failed: -3 (Temporary failure in name resolution)'

check_value() {
  local where=$1 value=$2 timeout='' attempts='' word
  for word in $value; do
    if [[ $word =~ ^timeout:([0-9]+)$ ]]; then
      timeout=${BASH_REMATCH[1]}
    elif [[ $word =~ ^attempts:([0-9]+)$ ]]; then
      attempts=${BASH_REMATCH[1]}
    fi
  done
  if [[ -z $timeout || -z $attempts ]]; then
    fail "$where: RES_OPTIONS=\"$value\" does not set both timeout:N and attempts:N"
    return
  fi
  # With one server, each attempt waits the whole timeout.
  local bound=$((timeout * attempts))
  local start=$EPOCHREALTIME status=0
  printf '%s\0' resolve-address 192.0.2.7 |
    env -i RES_OPTIONS="$value" "$helper" >"$work/out" 2>"$work/err" ||
    status=$?
  local end=$EPOCHREALTIME
  local elapsed
  elapsed=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.2f", b - a }')
  if ((status != 3)) || [[ -s $work/out || $(<"$work/err") != "$expected_err" ]]; then
    fail "$where: RES_OPTIONS=\"$value\": status $status, output" \
      "\"$(<"$work/out")\", error \"$(<"$work/err")\""
  fi
  if ! awk -v t="$elapsed" -v lo="$timeout" -v hi="$bound" \
    'BEGIN { exit !(t >= lo - 0.2 && t < hi + 1) }'; then
    fail "$where: RES_OPTIONS=\"$value\" took ${elapsed} s, not ${timeout} to ${bound} s"
    return
  fi
  echo "ok   $where: RES_OPTIONS=\"$value\": no answer, gave up after ${elapsed} s (bound ${bound} s)"
}

declare -A texts=([README]=$source_dir/README.md [manual]=$work/manual.txt)
for file in "$source_dir"/docs/*.md; do
  [[ -f $file ]] && texts[docs/$(basename "$file")]=$file
done

for doc in $(printf '%s\n' "${!texts[@]}" | sort); do
  text=${texts[$doc]}
  found=0
  while IFS=: read -r number line; do
    found=1
    # The value must stand whole on one line, as a reader would copy it.
    if [[ ! $line =~ RES_OPTIONS=\"([^\"]*)\" ]]; then
      fail "$doc:$number: RES_OPTIONS value not closed on its line: $line"
      continue
    fi
    rest=$line
    while [[ $rest =~ RES_OPTIONS=\"([^\"]*)\"(.*) ]]; do
      value=${BASH_REMATCH[1]}
      rest=${BASH_REMATCH[2]}
      check_value "$doc:$number" "$value"
    done
  done < <(grep -n 'RES_OPTIONS="' "$text" || true)
  if ((!found)) && [[ $doc == README || $doc == manual ]]; then
    fail "$doc: tells no RES_OPTIONS value to set"
  fi
done

((failures == 0))
