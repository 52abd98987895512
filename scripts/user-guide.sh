#!/usr/bin/env bash
# The user's recovery guide, written once in docs/recovery-guide.txt, and the texts made from
# it (rendering: scripts/user-guide.awk):
#   bash scripts/user-guide.sh markdown       rewrites docs/recovery-guide.md, the guide as
#                                             README.md links it
#   bash scripts/user-guide.sh windows        prints README.txt of the Windows zip
#                                             (app/win32/README-Windows.txt as it is)
#   bash scripts/user-guide.sh windows-guide  prints RECOVERY-GUIDE.txt of the Windows zip, the
#                                             guide in plain text (LF line ends;
#                                             scripts/build-windows.sh makes both CR LF)
#   bash scripts/user-guide.sh check          exit status 1, saying why, when a status text of
#                                             app/conversion.h has no entry in the guide, an
#                                             entry names a text the code does not have,
#                                             docs/recovery-guide.md is not what the guide
#                                             makes, README.md does not link it, README.txt
#                                             misses a line-5 text of the guide or the name of
#                                             the guide's file, the zip does not ship that file,
#                                             or a Windows text is not plain ASCII in lines of
#                                             at most 76
# The files can be named otherwise through GUIDE_SOURCE, CONVERSION_HEADER, GUIDE_MARKDOWN,
# README_FILE, WINDOWS_HEAD and ZIP_SCRIPT (the test of this script does so).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
guide=${GUIDE_SOURCE:-$root/docs/recovery-guide.txt}
header=${CONVERSION_HEADER:-$root/app/conversion.h}
markdown=${GUIDE_MARKDOWN:-$root/docs/recovery-guide.md}
readme=${README_FILE:-$root/README.md}
windows_head=${WINDOWS_HEAD:-$root/app/win32/README-Windows.txt}
zip_script=${ZIP_SCRIPT:-$root/scripts/build-windows.sh}
# The guide's name in the zip, beside README.txt; and README.md's link to the Markdown guide.
windows_guide_name=RECOVERY-GUIDE.txt
markdown_link='(docs/recovery-guide.md)'
first_line='<!-- Made from docs/recovery-guide.txt by scripts/user-guide.sh: edit that file, not this one. -->'

render() { LC_ALL=C awk -v target="$1" -f "$root/scripts/user-guide.awk" "$guide"; }

# Every "std::string_view Text<Name> = <literal>...;" of the header as "Name<TAB>text", the
# literals of one declaration joined (a long one may be split over lines). Escapes other than
# \" and \\ are not expected in a status text and are kept as written.
header_texts() {
  awk '
    { source = source $0 "\n" }
    END {
      rest = source
      while (match(rest, /string_view[ \t\n]+Text[A-Za-z0-9_]*[ \t\n]*=/)) {
        declaration = substr(rest, RSTART, RLENGTH)
        rest = substr(rest, RSTART + RLENGTH)
        sub(/^string_view[ \t\n]+Text/, "", declaration)
        sub(/[ \t\n]*=$/, "", declaration)
        value = ""
        literals = 0
        while (1) {
          sub(/^[ \t\n]+/, "", rest)
          if (substr(rest, 1, 1) != "\"") break
          i = 2
          while (i <= length(rest) && substr(rest, i, 1) != "\"") {
            c = substr(rest, i, 1)
            if (c == "\\") { i++; c = substr(rest, i, 1) }
            value = value c
            i++
          }
          rest = substr(rest, i + 1)
          literals++
        }
        if (literals == 0 || substr(rest, 1, 1) != ";") {
          print "cannot read the value of Text" declaration > "/dev/stderr"
          exit 1
        }
        print declaration "\t" value
      }
    }' "$header"
}

markdown_text() {
  printf '%s\n\n' "$first_line"
  render readme
}

write_markdown() {
  local text
  text=$(markdown_text)
  printf '%s\n' "$text" > "$markdown"
}

windows_text() { cat "$windows_head"; }
windows_guide() { render windows; }

check() {
  local problems=0 code_texts guide_texts name text
  code_texts=$(header_texts)
  [ -n "$code_texts" ] || { echo "$header: no status texts found (std::string_view Text... = \"...\";)"; problems=1; }
  local declared
  declared=$(grep -c 'string_view[[:space:]]*Text[A-Za-z0-9_]*[[:space:]]*=' "$header" || true)
  if [ "$declared" != "$(printf '%s\n' "$code_texts" | grep -c .)" ]; then
    echo "$header: $declared Text declarations but $(printf '%s\n' "$code_texts" | grep -c .) read: write each as std::string_view TextName = \"...\";"
    problems=1
  fi
  guide_texts=$(render texts) || exit 1
  while IFS=$'\t' read -r name text; do
    [ -n "$name" ] || continue
    if ! grep -qxF -- "$text" <<<"$guide_texts"; then
      echo "$guide: no entry for Text$name \"$text\": add a block \"line <1-5>: $text\" with its fields"
      problems=1
    fi
  done <<<"$code_texts"
  while IFS= read -r text; do
    [ -n "$text" ] || continue
    if ! cut -f2- <<<"$code_texts" | grep -qxF -- "$text"; then
      echo "$guide: entry \"$text\" is not a status text of $header (changed or removed there?)"
      problems=1
    fi
    if [ "$(grep -cxF -- "$text" <<<"$guide_texts")" != 1 ]; then
      echo "$guide: \"$text\" has more than one entry"
      problems=1
    fi
  done < <(sort -u <<<"$guide_texts")

  if [ ! -f "$markdown" ] || ! diff -u "$markdown" <(printf '%s\n' "$(markdown_text)") >/dev/null; then
    echo "$markdown is out of date: run bash scripts/user-guide.sh markdown"
    diff -u "$markdown" <(printf '%s\n' "$(markdown_text)") 2>&1 | head -40 || true
    problems=1
  fi
  if ! grep -qF -- "$markdown_link" "$readme"; then
    echo "$readme: no link $markdown_link to the recovery guide"
    problems=1
  fi

  # README.txt tells what each outcome on line 5 means, and where the guide is.
  local line5
  while IFS= read -r line5; do
    [ -n "$line5" ] || continue
    if ! grep -qF -- "\"$line5\"" "$windows_head"; then
      echo "$windows_head: no word on the line-5 text \"$line5\" of the guide"
      problems=1
    fi
  done < <(LC_ALL=C awk '/^line 5[ (][^:]*: |^line 5: / { sub(/^line 5[^:]*: /, ""); print }' "$guide")
  if ! grep -qF -- "$windows_guide_name" "$windows_head"; then
    echo "$windows_head: does not name the guide's file $windows_guide_name"
    problems=1
  fi
  if ! grep -qE -- "(^|[ (&;])zip .*${windows_guide_name//./\\.}" "$zip_script"; then
    echo "$zip_script: does not ship $windows_guide_name in the zip"
    problems=1
  fi

  local name text_of
  for name in README.txt "$windows_guide_name"; do
    if [ "$name" = README.txt ]; then text_of=$(windows_text) || exit 1; else text_of=$(windows_guide) || exit 1; fi
    if LC_ALL=C grep -n '[^ -~]' <<<"$text_of" | head -5 | grep .; then
      echo "the Windows $name has characters other than printable ASCII (lines above)"
      problems=1
    fi
    if awk 'length($0) > 76 { print NR ": " $0; found = 1 } END { exit !found }' <<<"$text_of"; then
      echo "the Windows $name has lines longer than 76 characters (above)"
      problems=1
    fi
  done
  return "$problems"
}

case "${1:-}" in
  markdown) write_markdown ;;
  windows) windows_text ;;
  windows-guide) windows_guide ;;
  check) check ;;
  *) echo "usage: bash scripts/user-guide.sh markdown | windows | windows-guide | check" >&2; exit 2 ;;
esac
