#!/bin/sh
# Fails, naming each one, when the built helper lacks any of the hardening
# it ships with.
set -u
binary=${1:?usage: check_hardening.sh BINARY}
failures=0
check() {
  if eval "$2"; then
    echo "ok: $1"
  else
    echo "MISSING: $1"
    failures=$((failures + 1))
  fi
}
dynamic=$(readelf -dW "$binary")
segments=$(readelf -lW "$binary")
symbols=$(readelf --dyn-syms -W "$binary")

check "position-independent executable" \
  'readelf -hW "$binary" | grep -q "Type: *DYN" && echo "$dynamic" | grep -q "FLAGS_1.*PIE"'
check "RELRO segment" 'echo "$segments" | grep -q GNU_RELRO'
check "immediate binding (BIND_NOW)" \
  'echo "$dynamic" | grep -q "(FLAGS).*BIND_NOW" && echo "$dynamic" | grep -q "FLAGS_1.*NOW"'
check "non-executable stack" \
  'echo "$segments" | grep GNU_STACK | grep -q " RW " && ! echo "$segments" | grep GNU_STACK | grep -q RWE'
check "stack protector" 'echo "$symbols" | grep -q " __stack_chk_fail@"'
check "fortified library calls" 'echo "$symbols" | grep -q " __[a-z]*printf_chk@"'
check "no unfortified printf family" \
  '! echo "$symbols" | grep -Eq " (printf|fprintf|sprintf|snprintf)@"'
# Where the stack protector's guard is a global (arm64, armel, armhf,
# riscv64), it lives in the dynamic loader, which is part of the C library.
loader=$(echo "$segments" |
  sed -n 's|.*Requesting program interpreter: .*/\([^/]*\)\]|\1|p')
check "the C library is the only NEEDED library" \
  '[ "$(echo "$dynamic" | grep "(NEEDED)" | sed "s/.*\[\(.*\)\]/\1/" |
    grep -vx "$loader")" = "libc.so.6" ]'
check "no text relocations" '! echo "$dynamic" | grep -q TEXTREL'

if [ "$failures" -ne 0 ]; then
  echo "$binary lacks $failures hardening properties" >&2
  exit 1
fi
