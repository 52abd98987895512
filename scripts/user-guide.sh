#!/usr/bin/env bash
# The user's recovery guide, written once in docs/recovery-guide.txt, and the two texts made
# from it (rendering: scripts/user-guide.awk):
#   bash scripts/user-guide.sh readme    rewrites the section of README.md between its two
#                                        markers ("When a run stops or fails")
#   bash scripts/user-guide.sh windows   prints README.txt of the Windows zip: the head in
#                                        app/win32/README-Windows.txt, then the guide (LF line
#                                        ends; scripts/build-windows.sh makes them CR LF)
#   bash scripts/user-guide.sh check     exit status 1, saying why, when a status text of
#                                        app/conversion.h has no entry in the guide, an entry
#                                        names a text the code does not have, README.md's
#                                        section is not what the guide makes, or the Windows
#                                        text is not plain ASCII in lines of at most 76
# The files can be named otherwise through GUIDE_SOURCE, CONVERSION_HEADER, README_FILE and
# WINDOWS_HEAD (the test of this script does so).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
guide=${GUIDE_SOURCE:-$root/docs/recovery-guide.txt}
header=${CONVERSION_HEADER:-$root/app/conversion.h}
readme=${README_FILE:-$root/README.md}
windows_head=${WINDOWS_HEAD:-$root/app/win32/README-Windows.txt}
begin_marker='<!-- Made from docs/recovery-guide.txt by scripts/user-guide.sh: edit that file, not this section. -->'
end_marker='<!-- End of the text made from docs/recovery-guide.txt. -->'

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

readme_section() {
  awk -v begin="$begin_marker" -v end="$end_marker" '
    $0 == end { inside = 0 }
    inside { print }
    $0 == begin { inside = 1 }' "$readme"
}

markers_ok() {
  [ "$(grep -cxF -- "$begin_marker" "$readme")" = 1 ] && [ "$(grep -cxF -- "$end_marker" "$readme")" = 1 ] &&
    [ "$(grep -nxF -- "$begin_marker" "$readme" | cut -d: -f1)" -lt "$(grep -nxF -- "$end_marker" "$readme" | cut -d: -f1)" ]
}

write_readme() {
  markers_ok || { echo "$readme: needs the two marker lines of scripts/user-guide.sh, once each, in order" >&2; exit 1; }
  local section new
  section=$(render readme)
  # Through the environment: awk -v would take the backslashes of the Markdown as escapes.
  new=$(SECTION="$section" awk -v begin="$begin_marker" -v end="$end_marker" '
    $0 == end { inside = 0 }
    !inside { print }
    $0 == begin { inside = 1; print ""; print ENVIRON["SECTION"]; print "" }' "$readme")
  printf '%s\n' "$new" > "$readme"
}

windows_text() {
  cat "$windows_head"
  echo
  render windows
}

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

  if ! markers_ok; then
    echo "$readme: needs the two marker lines of scripts/user-guide.sh, once each, in order"
    problems=1
  elif ! diff -u <(readme_section) <(printf '\n%s\n\n' "$(render readme)") >/dev/null; then
    echo "$readme: the section made from $guide is out of date: run bash scripts/user-guide.sh readme"
    diff -u <(readme_section) <(printf '\n%s\n\n' "$(render readme)") | head -40 || true
    problems=1
  fi

  local windows
  windows=$(windows_text) || exit 1
  if LC_ALL=C grep -n '[^ -~]' <<<"$windows" | head -5 | grep .; then
    echo "the Windows README.txt has characters other than printable ASCII (lines above)"
    problems=1
  fi
  if awk 'length($0) > 76 { print NR ": " $0; found = 1 } END { exit !found }' <<<"$windows"; then
    echo "the Windows README.txt has lines longer than 76 characters (above)"
    problems=1
  fi
  return "$problems"
}

case "${1:-}" in
  readme) write_readme ;;
  windows) windows_text ;;
  check) check ;;
  *) echo "usage: bash scripts/user-guide.sh readme | windows | check" >&2; exit 2 ;;
esac
