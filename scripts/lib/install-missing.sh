# Sourced by the scripts that install their own tools from Debian's packages.

# install_missing PACKAGE...: installs those of the packages that are not
# installed. scripts/run-tests runs scripts/check-platforms and
# scripts/check-systemd side by side, and a second `apt-get update` fails at
# once on the lists lock (DPkg::Lock::Timeout waits for dpkg's lock only), so
# the scripts first take turns on a flock of apt's cache folder, which every
# such script can open and apt itself never flocks.
install_missing() {
  local missing=() package
  for package in "$@"; do
    dpkg-query -W -f '${Status}\n' "$package" 2>/dev/null | grep -q 'ok installed' ||
      missing+=("$package")
  done
  ((${#missing[@]})) || return 0
  (
    flock 9
    echo "== installing ${missing[*]}"
    apt-get -o DPkg::Lock::Timeout=600 update -q
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install \
      -y -q --no-install-recommends "${missing[@]}"
  ) 9</var/cache/apt
}
