# Sourced by the scripts that build the Debian package of one commit
# (check-debian-package, cross-build-packages).

package_repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

step() { printf '\n== %s\n' "$*"; }

# export_commit COMMIT DIR: the commit's files as a clean clone has them,
# whatever the work tree holds, so no local build tree or uncommitted change
# reaches a package.
export_commit() {
  mkdir -p "$2"
  git -C "$package_repo" archive "$1" | tar -x -C "$2"
}
