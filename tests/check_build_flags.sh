#!/bin/sh
# Configures the project with a builder's flags, as a distribution does, and
# checks the helper's compile and link lines: every given flag is there, in
# its order and ahead of the project's own, and the project adds its
# protections only where the given flags leave the matter open.
set -eu
cmake=${1:?usage: check_build_flags.sh CMAKE SOURCE_DIR}
source=${2:?usage: check_build_flags.sh CMAKE SOURCE_DIR}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL [$case]: $*"
  failures=$((failures + 1))
}

# check CASE CXXFLAGS LDFLAGS WANTED... -- UNWANTED...
# WANTED and UNWANTED are flags looked for on the compile or link line.
check() {
  case=$1 cxxflags=$2 ldflags=$3
  shift 3
  failures_before=$failures
  build="$work/$case"
  if ! CXXFLAGS=$cxxflags LDFLAGS=$ldflags "$cmake" -S "$source" -B "$build" \
    -G Ninja -DCMAKE_BUILD_TYPE=None -DBUILD_TESTING=OFF >"$work/log" 2>&1; then
    cat "$work/log"
    fail "configure failed"
    return
  fi
  commands=$("$cmake" --build "$build" --target ostrevane -- -t commands)
  compile=$(echo "$commands" | grep -e '-c [^ ]*/src/main\.cc$')
  link=$(echo "$commands" | grep -e '-o ostrevane ')
  for line in "$compile" "$link"; do
    case " $line " in
      *" $cxxflags "*) ;;
      *) fail "the given CXXFLAGS are not whole on: $line" ;;
    esac
  done
  case " $link " in
    *" $ldflags "*) ;;
    *) fail "the given LDFLAGS are not whole on: $link" ;;
  esac
  wanted=1
  for flag in "$@"; do
    if [ "$flag" = -- ]; then
      wanted=0
      continue
    fi
    # Only what the project adds after the given flags can override them.
    ours=" ${compile#*" $cxxflags "} ${link#*" $ldflags "}"
    case "$ours " in
      *" $flag "*) found=1 ;;
      *) found=0 ;;
    esac
    if [ "$wanted" = 1 ] && [ "$found" = 0 ]; then
      fail "the project does not add $flag"
    elif [ "$wanted" = 0 ] && [ "$found" = 1 ]; then
      fail "the project adds $flag over the given flags"
    fi
  done
  if [ "$failures" -eq "$failures_before" ]; then
    echo "ok: $case"
  fi
}

check no-flags "-O2" "-Wl,--build-id" \
  -fstack-protector-strong -fstack-clash-protection -U_FORTIFY_SOURCE \
  -D_FORTIFY_SOURCE=3 -Wl,-z,relro -Wl,-z,now -Wl,-z,noexecstack \
  -Wl,--as-needed --
check debian "-g -O2 -fstack-protector-strong -Wformat -D_FORTIFY_SOURCE=2" \
  "-Wl,-z,relro -Wl,-z,now" \
  -fstack-clash-protection -Wl,-z,noexecstack -Wl,--as-needed \
  -- -fstack-protector-strong -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=3 \
  -Wl,-z,relro -Wl,-z,now
check builder-choices \
  "-O2 -fstack-protector-all -fno-stack-clash-protection -D_FORTIFY_SOURCE=1" \
  "-Wl,-z,lazy -Wl,-z,norelro -Wl,--no-as-needed" \
  -Wl,-z,noexecstack \
  -- -fstack-protector-strong -fstack-clash-protection -U_FORTIFY_SOURCE \
  -D_FORTIFY_SOURCE=3 -Wl,-z,relro -Wl,-z,now -Wl,--as-needed

if [ "$failures" -ne 0 ]; then
  echo "$failures failed checks" >&2
  exit 1
fi
