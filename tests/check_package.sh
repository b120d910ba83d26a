#!/bin/sh
# Installs the build into a scratch root, builds the Debian package, unpacks
# it and checks what it lays down, that it runs, and that lintian finds no
# error.
set -eu
build=${1:?usage: check_package.sh BUILD_DIR SUBVERTED_RESOLVER_LIBRARY}
subverted=${2:?usage: check_package.sh BUILD_DIR SUBVERTED_RESOLVER_LIBRARY}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

DESTDIR="$work/install" cmake --install "$build" --prefix /usr >/dev/null
for f in usr/libexec/ostrevane usr/libexec/ostrevane-confinement \
         usr/share/man/man8/ostrevane.8.gz \
         usr/share/man/man8/ostrevane-confinement.8.gz \
         usr/share/doc/ostrevane/copyright usr/share/doc/ostrevane/changelog.gz; do
  [ -f "$work/install/$f" ] || fail "cmake --install did not lay down /$f"
done
for program in ostrevane ostrevane-confinement; do
  [ -x "$work/install/usr/libexec/$program" ] ||
    fail "/usr/libexec/$program is not executable"
  warnings=$(zcat "$work/install/usr/share/man/man8/$program.8.gz" | groff -man -ww -z 2>&1)
  [ -z "$warnings" ] || fail "groff warns about the manual page of $program: $warnings"
done

cpack --config "$build/CPackConfig.cmake" -B "$work/package" >/dev/null
deb=$(ls "$work"/package/ostrevane_*.deb)
echo "package: $(basename "$deb")"
dpkg-deb -f "$deb" Depends | grep -q '^libc6 (>= ' || fail "no computed dependency on libc6"
dpkg -x "$deb" "$work/root"
dpkg-deb -c "$deb" | awk '{print $6}' | sort
for f in usr/libexec/ostrevane usr/share/man/man8/ostrevane.8.gz usr/share/doc/ostrevane/copyright; do
  [ -f "$work/root/$f" ] || fail "the package does not install /$f"
done
out=$(printf 'version\0' | "$work/root/usr/libexec/ostrevane") || fail "the packaged helper failed"
[ "$out" = 1 ] || fail "the packaged helper answered '$out' to version"

# What ships is the confined helper: resolver code taken over during the
# lookup cannot run a program; its filter ends the lookup, and the helper
# says so with status 3.
status=0
err=$(printf '%s\0' resolve-address 192.0.2.7 |
  env -i LD_PRELOAD="$subverted" OSTREVANE_SUBVERT="exec:$work/marker" \
    "$work/root/usr/libexec/ostrevane" 2>&1 >/dev/null) || status=$?
[ ! -e "$work/marker" ] || fail "the packaged helper let a subverted lookup run a program"
[ "$status" -eq 3 ] || fail "the packaged helper ended with $status, not 3, under a subverted lookup"
[ "$err" = "lookup ended by signal 31 (Bad system call)" ] ||
  fail "the packaged helper said '$err' of a subverted lookup"
echo "packaged helper confined"

lintian --fail-on error --tag-display-limit 0 "$deb" || fail "lintian reports errors"
echo "package ok"
