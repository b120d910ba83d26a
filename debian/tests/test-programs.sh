# Sourced by the tests that run the project's test programs against the
# installed helper. Builds them from this source tree and removes the helper
# built alongside them, so a test that did not take the installed one fails.
installed_helper=/usr/libexec/ostrevane
build=${AUTOPKGTEST_TMP:?run this under autopkgtest}/build

build_test_programs() {
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
  cmake --build "$build" --target "$@"
  rm -f "$build/ostrevane"
  export OSTREVANE_HELPER="$installed_helper"
}
