#!/usr/bin/env bash
# Formats one manual page with man, groff's warnings on, and fails on any warning or
# error it writes, or when the page comes out without its NAME and SYNOPSIS or
# DESCRIPTION sections. Skipped (77) without man (Debian packages man-db, groff-base).
#
#   tests/check-man-page.sh PAGE
set -euo pipefail

# shellcheck source=scripts/lib.sh
. "$(dirname "$0")/../scripts/lib.sh"

[ $# -eq 1 ] || die 1 "usage: tests/check-man-page.sh PAGE"
page=$1
[ -f "$page" ] || die 1 "no page $page"
command -v man >/dev/null || { echo "check-man-page: man is missing (Debian package man-db): skipped"; exit 77; }

err=$(mktemp /tmp/telvor-man-XXXXXX)
trap 'rm -f "$err"' EXIT
# A fixed width and locale, so that the check does not depend on the terminal.
text=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>"$err") || die 1 "man failed on $page: $(cat "$err")"
[ ! -s "$err" ] || die 1 "warnings on $page: $(cat "$err")"
grep -q '^NAME' <<<"$text" || die 1 "$page has no NAME section"
grep -Eq '^(SYNOPSIS|DESCRIPTION)' <<<"$text" || die 1 "$page has no SYNOPSIS or DESCRIPTION section"
echo "check-man-page: $page formats without warnings"
