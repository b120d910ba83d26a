#!/bin/sh
# A secure execution (setuid or setgid, or an AppArmor Px transition) has
# the loader drop the variables it does not trust and cut GLIBC_TUNABLES
# short, which moves the environment array and the auxiliary vector apart:
# the lookup must still find nothing of what the service passed. Each case
# runs the helper setgid, with the subverted stand-in searching every page
# of the lookup's memory for the token, first unconfined (the token is
# found, so the case shows something) and then confined (it must not be).
#
#   check_secure_execution.sh TESTBED HELPER UNCONFINED STAND_IN
#
# Needs root and the group nogroup. A secure execution takes a preload only
# from the loader's trusted directory and only with the setuid bit: the
# stand-in is bind-mounted over a library there, inside the test bed's own
# mount namespace.
set -eu
if [ "$#" -lt 4 ]; then
  echo "usage: $0 TESTBED HELPER UNCONFINED STAND_IN" >&2
  exit 2
fi
testbed=$1 helper=$2 unconfined=$3 stand_in=$4
if [ "$(id -u)" -ne 0 ] || ! getent group nogroup >/dev/null; then
  echo "skipped: needs root and the group nogroup"
  exit 77
fi

if [ "${OSTREVANE_SECURE_INSIDE:-}" = 1 ]; then
  work=$5
  # The loader's trusted directory is the C library's own.
  libc=$(ldd "$helper" | awk '$1 == "libc.so.6" {print $3}')
  target=$(dirname "$libc")/libBrokenLocale.so.1
  [ -e "$target" ] || { echo "FAIL no $target to stand in for"; exit 1; }
  mount --bind "$work/stand-in.so" "$target"
  # The stand-in is told the token backwards, so that its own environment
  # does not hold it.
  token=test_secret
  backwards=terces_tset
  failures=0
  run() {
    program=$1
    shift
    env -i PATH=/usr/bin:/bin OSTREVANE_SUBVERT="scan:$backwards" \
      LD_PRELOAD=libBrokenLocale.so.1 "$@" "$program" <"$work/request" \
      2>/dev/null || true
  }
  # check NAME DIRECTORY [VARIABLE=VALUE ...]: the helpers in DIRECTORY.
  check() {
    name=$1 directory=$2
    shift 2
    found=$(run "$directory/ostrevane-unconfined" "$@")
    confined=$(run "$directory/ostrevane" "$@")
    case $found in
    found-*) ;;
    *)
      echo "FAIL $name: unconfined, the token was not found ($found)"
      failures=$((failures + 1))
      return
      ;;
    esac
    case $confined in
    clean-*) echo "ok   $name: $confined; unconfined, $found" ;;
    *)
      echo "FAIL $name: confined, $confined"
      failures=$((failures + 1))
      ;;
    esac
  }
  # A variable the loader drops, last in the environment.
  check "a dropped variable" "$work" TZDIR="$token"
  # The executable's path, with a dropped variable moving the vector.
  check "the helper's path" "$work/dir_$token" TZDIR=x
  # GLIBC_TUNABLES, whose copy the loader cuts short.
  check "GLIBC_TUNABLES" "$work" GLIBC_TUNABLES="glibc.foo.bar=$token" A=1
  exit "$failures"
fi

work=$(mktemp -d /tmp/ostrevane-secure.XXXXXX)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
mkdir "$work/dir_test_secret"
for directory in "$work" "$work/dir_test_secret"; do
  cp "$helper" "$directory/ostrevane"
  cp "$unconfined" "$directory/ostrevane-unconfined"
  chgrp nogroup "$directory/ostrevane" "$directory/ostrevane-unconfined"
  chmod 2755 "$directory/ostrevane" "$directory/ostrevane-unconfined"
done
cp "$stand_in" "$work/stand-in.so"
chmod 4755 "$work/stand-in.so"
printf '%s\0' resolve-address 192.0.2.7 >"$work/request"
OSTREVANE_SECURE_INSIDE=1 "$testbed" -- "$0" "$testbed" "$helper" \
  "$unconfined" "$stand_in" "$work"
