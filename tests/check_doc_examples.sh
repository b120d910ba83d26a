#!/usr/bin/env bash
# Runs the examples that the documents and the manual page show, as
# written, and compares what they print with what the text says they print.
#
#   check_doc_examples.sh BINARY_DIR SOURCE_DIR MANPAGE
#
# The documents are SOURCE_DIR/README.md and every SOURCE_DIR/docs/*.md, as
# they stand when the test runs, so a document added later is checked too.
# An example is a transcript: a line starting with "$ " is a command (it goes
# on over the next lines while a line ends in a backslash), and the lines
# after it, up to the next command or the end of the example, are its exact
# output, standard output and error together. In a Markdown document,
# examples are the ```console blocks; in the manual page, as man renders it, any command
# line and the lines after it indented at least as far. A command must also
# exit with status 0: examples show a status they care about with echo.
#
# Meant to run inside the test network (ostrevane-testbed), where DNS names
# the documentation addresses. The helper in BINARY_DIR stands for both
# `ostrevane` and /usr/libexec/ostrevane, `build/default` names BINARY_DIR,
# and `build/ostrevane` its helper, as a build of the helper alone in
# `build` names it, so the documents' build paths work as written. The
# README and the manual page must show examples; another document may have
# none.
set -euo pipefail

if (($# != 3)); then
  echo "usage: $0 BINARY_DIR SOURCE_DIR MANPAGE" >&2
  exit 2
fi
binary_dir=$(realpath "$1")
source_dir=$(realpath "$2")
manpage=$3
export LC_ALL=C.UTF-8

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/tree/build" "$work/cases"
ln -s "$binary_dir" "$work/tree/build/default"
ln -s "$binary_dir/ostrevane" "$work/tree/build/ostrevane"

# The page as a reader sees it: what a copied command does depends on the
# characters groff prints, not on the source.
groff -man -Tutf8 -P-cbou "$manpage" >"$work/manual.txt"

# Writes each transcript of a document to cases/DOC-LINE.{cmd,out} and the
# numbers of all its command lines to DOC.lines.
extract() {
  local doc=$1 kind=$2 file=$3
  awk -v dir="$work/cases" -v doc="$doc" -v kind="$kind" \
    -v lines="$work/$doc.lines" '
    function flush() {
      if (start) {
        printf "%s", cmd > (dir "/" doc "-" start ".cmd")
        printf "%s", out > (dir "/" doc "-" start ".out")
        close(dir "/" doc "-" start ".cmd")
        close(dir "/" doc "-" start ".out")
      }
      start = 0; cmd = ""; out = ""; going_on = 0
    }
    function command(text) {
      flush()
      start = NR; cmd = text "\n"; going_on = (text ~ /\\$/)
      print NR > lines
    }
    function indent_of(line) { match(line, /^ */); return RLENGTH }
    kind == "markdown" {
      if (!in_block) {
        if ($0 == "```console") { in_block = 1 }
        next
      }
      if ($0 ~ /^```/) { flush(); in_block = 0; next }
    }
    going_on {
      cmd = cmd $0 "\n"; going_on = ($0 ~ /\\$/); print NR > lines; next
    }
    kind == "markdown" {
      if ($0 ~ /^\$ /) { command(substr($0, 3)); next }
      if (!start) {
        printf "%s:%d: output before any command\n", doc, NR > "/dev/stderr"
        bad = 1; next
      }
      out = out $0 "\n"; next
    }
    kind == "manual" {
      if ($0 ~ /^ *\$ /) { indent = indent_of($0); command(substr($0, indent + 3)); next }
      if (start && $0 != "" && indent_of($0) >= indent) {
        out = out substr($0, indent + 1) "\n"; next
      }
      flush()
    }
    END { flush(); exit bad }
  ' "$file"
  touch "$work/$doc.lines"
}

failures=0
fail() {
  echo "FAIL $*" >&2
  failures=$((failures + 1))
}

# Each document by a name of its own (README, docs-deployment.md, manual)
# and its text as a reader sees it.
declare -A texts=([README]=$source_dir/README.md [manual]=$work/manual.txt)
[[ -f ${texts[README]} ]] || fail "no README.md in $source_dir"
for file in "$source_dir"/docs/*.md; do
  [[ -f $file ]] && texts[docs-$(basename "$file")]=$file
done

for doc in "${!texts[@]}"; do
  kind=markdown
  [[ $doc == manual ]] && kind=manual
  extract "$doc" "$kind" "${texts[$doc]}" || fail "$doc: malformed example"
done

for doc in $(printf '%s\n' "${!texts[@]}" | sort); do
  text=${texts[$doc]}
  if [[ ($doc == README || $doc == manual) && ! -s $work/$doc.lines ]]; then
    fail "$doc: no examples found"
  fi
  # A format with \0 right before a digit sends an octal escape, not a NUL.
  while IFS=: read -r number line; do
    fail "$doc:$number: printf format with \\0 before a digit: $line"
  done < <(grep -n 'printf.*\\0[0-9]' "$text" || true)
  # Every line that feeds the helper must be part of an example that runs.
  while IFS=: read -r number line; do
    if ! grep -qx "$number" "$work/$doc.lines"; then
      fail "$doc:$number: request to the helper outside an example: $line"
    fi
  done < <(grep -nE '\|[[:space:]]*([^[:space:]|]*/)?ostrevane([[:space:];]|$)' \
    "$text" || true)
done

count=0
for cmd_file in "$work"/cases/*.cmd; do
  [[ -e $cmd_file ]] || break
  case_name=$(basename "$cmd_file" .cmd)
  where=${case_name%-*}:${case_name##*-}
  command=$(<"$cmd_file")
  command=${command//\/usr\/libexec\/ostrevane/ostrevane}
  status=0
  (cd "$work/tree" &&
    env -i PATH="$binary_dir:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin" \
      HOME="$work" LC_ALL=C.UTF-8 timeout 60 bash -c "$command") \
    >"$work/got" 2>&1 || status=$?
  count=$((count + 1))
  if ! diff -u --label "$where (as documented)" --label "$where (as run)" \
    "${cmd_file%.cmd}.out" "$work/got" >"$work/diff"; then
    fail "$where: output differs from the text"
    cat "$work/diff" >&2
  fi
  if ((status != 0)); then
    fail "$where: command exited with status $status"
  fi
  if ((status == 0)) && diff -q "${cmd_file%.cmd}.out" "$work/got" >/dev/null; then
    echo "ok   $where: $(head -n 1 "$cmd_file")"
  fi
done

echo "$count examples run, $failures failures"
((failures == 0))
