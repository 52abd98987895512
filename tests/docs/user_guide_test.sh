#!/usr/bin/env bash
# Cases for `scripts/user-guide.sh check`, each on copies of the real files changed the way a
# developer would change them: the check must fail, naming the cause, whenever the status texts
# of app/conversion.h and docs/recovery-guide.txt part ways or README.md's section is stale,
# and pass again once the entry is added and README.md remade.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0

# Fresh copies of the four files in $work.
fresh() {
  cp "$root/app/conversion.h" "$work/conversion.h"
  cp "$root/docs/recovery-guide.txt" "$work/guide.txt"
  cp "$root/README.md" "$work/README.md"
  cp "$root/app/win32/README-Windows.txt" "$work/head.txt"
}

guide_script() {
  GUIDE_SOURCE="$work/guide.txt" CONVERSION_HEADER="$work/conversion.h" README_FILE="$work/README.md" \
    WINDOWS_HEAD="$work/head.txt" bash "$root/scripts/user-guide.sh" "$@"
}

# expect <case> pass|fail [text the output must hold]
expect() {
  local name=$1 outcome=$2 wanted=${3:-} output status=0
  output=$(guide_script check 2>&1) || status=$?
  if [ "$outcome" = pass ] && [ "$status" != 0 ]; then
    echo "FAIL $name: check failed on files that agree:"; echo "$output"; failed=1
  elif [ "$outcome" = fail ] && [ "$status" = 0 ]; then
    echo "FAIL $name: check passed"; failed=1
  elif [ -n "$wanted" ] && ! grep -qF -- "$wanted" <<<"$output"; then
    echo "FAIL $name: output lacks \"$wanted\":"; echo "$output"; failed=1
  else
    echo "ok   $name"
  fi
}

add_to_header() {  # a declaration after the last status text
  printf '%s\n' "$@" >>"$work/conversion.h"
}

fresh
expect "the checked-in files agree" pass

fresh
add_to_header 'inline constexpr std::string_view TextNewReason = "A new reason: nothing was changed";'
expect "a new text without an entry" fail 'no entry for TextNewReason "A new reason: nothing was changed"'
printf '\nline 3: A new reason: nothing was changed\n  means: what it means.\n  do: what to do.\n' >>"$work/guide.txt"
expect "the entry added, README.md not remade" fail "README.md: the section made from"
guide_script readme
expect "the entry added and README.md remade" pass
cp "$work/README.md" "$work/README.once"
guide_script readme
if cmp -s "$work/README.md" "$work/README.once"; then echo "ok   remaking README.md changes nothing more"; else
  echo "FAIL remaking README.md twice differs"; failed=1; fi

fresh
add_to_header 'inline constexpr std::string_view TextLongReason =' \
  '    "A reason long enough to be split by the formatter, "' '    "over two literals: nothing was changed";'
expect "a text split over lines and literals" fail \
  'no entry for TextLongReason "A reason long enough to be split by the formatter, over two literals: nothing was changed"'

fresh
sed -i 's/"Unable to convert\.\.\."/"Unable to finish..."/' "$work/conversion.h"
expect "a text changed in the code (no entry)" fail 'no entry for TextUnableToConvert "Unable to finish..."'
expect "a text changed in the code (stale entry)" fail 'entry "Unable to convert..." is not a status text'

fresh
sed -i 's/^line 3: Re-indexing\.\.\.$/line 3: Re-indexing/' "$work/guide.txt"
expect "an entry that misspells its text" fail 'entry "Re-indexing" is not a status text'

fresh
block=$(sed -n '/^line 1: Initialized$/,/^$/p' "$work/guide.txt")
printf '\n%s\n' "$block" >>"$work/guide.txt"
expect "a text with two entries" fail '"Initialized" has more than one entry'

fresh
sed -i 's/sound, without changing it/sound without changing it/' "$work/README.md"
expect "README.md's section edited by hand" fail "is out of date"

fresh
grep -v '^<!-- End of the text made from' "$work/README.md" >"$work/README.cut" && mv "$work/README.cut" "$work/README.md"
expect "README.md without its end marker" fail "needs the two marker lines"

fresh
sed -i 's/^para: The window never clears a line/para: The window never clears a line \xc2\xa0/' "$work/guide.txt"
expect "a character outside ASCII in the guide" fail "only printable ASCII"

fresh
sed -i 's/^  do: rename it or move it elsewhere\./  do: rename it\n  todo: more/' "$work/guide.txt"
expect "an unknown field" fail 'unknown field "todo"'

fresh
printf '  %s\n' "$(printf 'x%.0s' {1..80})" >>"$work/head.txt"
expect "a Windows line longer than 76 characters" fail "longer than 76 characters"

exit "$failed"
