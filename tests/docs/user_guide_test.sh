#!/usr/bin/env bash
# Cases for `scripts/user-guide.sh check`, each on copies of the real files changed the way a
# developer would change them: the check must fail, naming the cause, whenever the status texts
# of app/conversion.h and docs/recovery-guide.txt part ways, docs/recovery-guide.md is stale,
# README.md loses its link to it, or the zip's README.txt loses a line-5 outcome or the guide's
# file (or the zip stops shipping it); and pass again once the entry is added and the Markdown
# guide remade.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0

# Fresh copies of the six files in $work.
fresh() {
  cp "$root/app/conversion.h" "$work/conversion.h"
  cp "$root/docs/recovery-guide.txt" "$work/guide.txt"
  cp "$root/docs/recovery-guide.md" "$work/guide.md"
  cp "$root/README.md" "$work/README.md"
  cp "$root/app/win32/README-Windows.txt" "$work/head.txt"
  cp "$root/scripts/build-windows.sh" "$work/zip.sh"
}

guide_script() {
  GUIDE_SOURCE="$work/guide.txt" CONVERSION_HEADER="$work/conversion.h" GUIDE_MARKDOWN="$work/guide.md" \
    README_FILE="$work/README.md" WINDOWS_HEAD="$work/head.txt" ZIP_SCRIPT="$work/zip.sh" \
    bash "$root/scripts/user-guide.sh" "$@"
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
expect "the entry added, the Markdown guide not remade" fail "guide.md is out of date: run bash scripts/user-guide.sh markdown"
guide_script markdown
expect "the entry added and the Markdown guide remade" pass
cp "$work/guide.md" "$work/guide.once"
guide_script markdown
if cmp -s "$work/guide.md" "$work/guide.once"; then echo "ok   remaking the Markdown guide changes nothing more"; else
  echo "FAIL remaking the Markdown guide twice differs"; failed=1; fi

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
sed -i 's/sound, without changing it/sound without changing it/' "$work/guide.md"
expect "the Markdown guide edited by hand" fail "guide.md is out of date"

fresh
sed -i 's|(docs/recovery-guide.md)|(docs/guide.md)|g' "$work/README.md"
expect "README.md without its link to the guide" fail "no link (docs/recovery-guide.md) to the recovery guide"

fresh
sed -i 's/"Unable to convert\.\.\."/Unable to convert/' "$work/head.txt"
expect "README.txt without a line-5 outcome" fail 'no word on the line-5 text "Unable to convert..."'

fresh
add_to_header 'inline constexpr std::string_view TextHalfDone = "Half done...";'
printf '\nline 5: Half done...\n  means: what it means.\n' >>"$work/guide.txt"
guide_script markdown
expect "a new line-5 text README.txt says nothing of" fail 'no word on the line-5 text "Half done..."'

fresh
sed -i 's/RECOVERY-GUIDE\.txt/the guide/g' "$work/head.txt"
expect "README.txt not naming the guide's file" fail "does not name the guide's file RECOVERY-GUIDE.txt"

fresh
sed -i 's/ RECOVERY-GUIDE\.txt)/)/; s/windows-guide .*RECOVERY-GUIDE\.txt"$/true/' "$work/zip.sh"
expect "the zip without the guide's file" fail "does not ship RECOVERY-GUIDE.txt"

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
