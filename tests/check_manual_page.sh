#!/usr/bin/env bash
# Checks the manual page against the source it documents.
#
#   check_manual_page.sh diagnostics SOURCE_DIR MANPAGE
#   check_manual_page.sh version MANPAGE VERSION
#
# "diagnostics": every line the helper can write to standard error, as the
# source has it, is listed under DIAGNOSTICS, and DIAGNOSTICS lists nothing
# the source cannot write. The source's lines are:
#   - the formats of fprintf(stderr, ...) in src/;
#   - "NAME() failed: ERRNO (TEXT)", the form of report_failed_call(), for
#     every call name the helper hands it: the string literals given to
#     report_failed_call(), setup_failed(), failed() and copy_call(), set in
#     question_call or failed_call, returned in a LandlockFailure ({"name", ...}) and
#     returned by name_of() for the filter's installing call;
#   - "lookup refused: REASON" for every snprintf() into a refusal's text.
# A printf conversion (%d, %s, %zu) stands for any text. In the page, an
# entry is the tag of a .TP or .TQ in DIAGNOSTICS, its italic words (.BI,
# .I, .IR) standing for any text; the two match when the entry reads as the
# source's line with each conversion read as an italic word or as literal
# text without parentheses or colons, or the other way round.
#
# "version": the page's footer names the release that project() sets, so
# that the page reads right in the source tree as well as installed.
set -euo pipefail

usage() {
  echo "usage: $0 diagnostics SOURCE_DIR MANPAGE | version MANPAGE VERSION" >&2
  exit 2
}
(($# == 3)) || usage

case $1 in
  version)
    footer=$(grep -m1 '^\.TH ' "$2" || true)
    if [[ $footer != *"\"ostrevane $3\""* ]]; then
      echo "FAIL $2: the footer ($footer) does not name ostrevane $3," \
        "the version in project()" >&2
      exit 1
    fi
    echo "ok   the footer names ostrevane $3"
    exit 0
    ;;
  diagnostics) ;;
  *) usage ;;
esac

source_dir=$2
manpage=$3
export LC_ALL=C

perl -e '
use strict;
use warnings;
my ($source_dir, $manpage) = @ARGV;

sub slurp { local $/; open(my $f, "<", $_[0]) or die "$_[0]: $!\n"; <$f> }

# The text of a run of adjacent C string literals.
sub literal {
  my ($run) = @_;
  my $text = "";
  while ($run =~ /"((?:[^"\\]|\\.)*)"/g) { $text .= $1 }
  $text =~ s/\\n$//;
  $text =~ s/\\"/"/g;
  return $text;
}
# A printf format with each conversion as "%".
sub canonical_format {
  my ($format) = @_;
  $format =~ s/%[-+ #0-9.]*(?:hh|h|ll|l|z|j|t)?[diouxXsc]/\x00/g;
  $format =~ s/%%/%/g;
  $format =~ s/\x00/%/g;
  return $format;
}

my $strings = qr/((?:"(?:[^"\\]|\\.)*"\s*)+)/;
my (@formats, %calls, @refusals);
my @files = (glob("$source_dir/src/*.cc"), glob("$source_dir/src/*.h"));
die "no source under $source_dir/src\n" unless @files;
for my $file (@files) {
  my $code = slurp($file);
  $code =~ s{^\s*//.*$}{}mg;
  while ($code =~ /\bfprintf\(\s*stderr\s*,\s*$strings/g) {
    push @formats, canonical_format(literal($1));
  }
  while ($code =~ /\b(?:report_failed_call|setup_failed|failed)\(\s*"([A-Za-z_0-9]+)"/g) {
    $calls{$1} = 1;
  }
  while ($code =~ /\bcopy_call\([^,()]+,\s*"([A-Za-z_0-9]+)"\s*\)/g) { $calls{$1} = 1 }
  while ($code =~ /\b(?:question_call|failed_call)\s*=\s*"([A-Za-z_0-9]+)"/g) { $calls{$1} = 1 }
  while ($code =~ /\breturn\s*\{\s*"([A-Za-z_0-9]+)"\s*,/g) { $calls{$1} = 1 }
  while ($code =~ /\bname_of\(FilterCall\s+\w+\)\s*\{([^}]*)\}/g) {
    my $body = $1;
    while ($body =~ /"([A-Za-z_0-9]+)"/g) { $calls{$1} = 1 }
  }
  while ($code =~ /\bsnprintf\(\s*reason->text\s*,\s*sizeof reason->text\s*,\s*$strings/g) {
    push @refusals, canonical_format(literal($1));
  }
}

# The forms that other lines are made from: report_failed_call()s and the
# refusal line.
my (@lines, $failed_form, $refusal_form);
for my $format (@formats) {
  if ($format =~ /^%\(\) failed: /) { $failed_form = $format }
  elsif ($format =~ /^lookup refused: %$/) { $refusal_form = $format }
  else { push @lines, $format }
}
die "no report_failed_call() form (\"%s() failed: ...\") in the source\n" unless $failed_form;
die "no refusal line (\"lookup refused: %s\") in the source\n" unless $refusal_form;
die "no call names found in the source\n" unless %calls;
die "no refusals found in the source\n" unless @refusals;
for my $call (sort keys %calls) {
  (my $line = $failed_form) =~ s/^%/$call/;
  push @lines, $line;
}
for my $refusal (@refusals) {
  (my $line = $refusal_form) =~ s/%$/$refusal/;
  push @lines, $line;
}
my %seen;
@lines = grep { !$seen{$_}++ } @lines;

# The page: the tags of .TP and .TQ in DIAGNOSTICS, italic words as "%".
sub unescape {
  my ($text) = @_;
  $text =~ s/\\-/-/g;
  $text =~ s/\\\(aq/\x27/g;
  $text =~ s/\\\(dq/"/g;
  $text =~ s/\\e/\\/g;
  $text =~ s/\\&//g;
  return $text;
}
sub words {
  my ($args) = @_;
  my @words;
  while ($args =~ /\G\s*(?:"((?:[^"]|"")*)"|(\S+))/gc) {
    push @words, defined $1 ? $1 : $2;
  }
  return @words;
}
sub placeholder { my ($w) = @_; $w =~ s/^(\s*)\S.*?(\s*)$/$1%$2/; return $w }
sub tag_text {
  my ($line) = @_;
  my ($macro, $args) = $line =~ /^\.(\w+)\s*(.*)$/ or return unescape($line);
  my @words = words($args);
  my %italic_first = (BI => 0, IB => 1, IR => 1, RI => 0, I => 1, B => 0, BR => 0, RB => 0);
  die "a DIAGNOSTICS tag in .$macro, which this check does not read: $line\n"
    unless exists $italic_first{$macro};
  return unescape(join(" ", @words)) if $macro eq "B";
  return placeholder(unescape(join(" ", @words))) if $macro eq "I";
  my $text = "";
  for my $i (0 .. $#words) {
    my $word = unescape($words[$i]);
    my $italic = ($macro =~ /I/) && (($i % 2 == 0) == ($italic_first{$macro} == 1));
    $text .= $italic ? placeholder($word) : $word;
  }
  return $text;
}

my @page = split /\n/, slurp($manpage);
my ($in, $want_tag, @entries) = (0, 0);
for my $line (@page) {
  if ($line =~ /^\.SH\s+"?DIAGNOSTICS/) { $in = 1; next }
  next unless $in;
  last if $line =~ /^\.SH\s/;
  if ($line =~ /^\.T[PQ]\b/) { $want_tag = 1; next }
  if ($want_tag) { push @entries, tag_text($line); $want_tag = 0 }
}
die "$manpage: no DIAGNOSTICS entries\n" unless @entries;

# A "%" on either side may stand for literal text on the other.
sub reads_as {
  my ($general, $particular) = @_;
  my $pattern = join("(?:%|[^%():]+?)", map { quotemeta } split(/%/, $general, -1));
  return $particular =~ /^$pattern$/;
}
sub matches {
  my ($line, $entry) = @_;
  return reads_as($line, $entry) || reads_as($entry, $line);
}

my $failures = 0;
for my $line (@lines) {
  if (grep { matches($line, $_) } @entries) {
    print "ok   listed: $line\n";
  } else {
    print STDERR "FAIL the source can write \"$line\", which DIAGNOSTICS does not list\n";
    $failures++;
  }
}
for my $entry (@entries) {
  unless (grep { matches($_, $entry) } @lines) {
    print STDERR "FAIL DIAGNOSTICS lists \"$entry\", which the source cannot write\n";
    $failures++;
  }
}
printf "%d lines in the source, %d entries in the page, %d failures\n",
  scalar @lines, scalar @entries, $failures;
exit($failures ? 1 : 0);
' "$source_dir" "$manpage"
