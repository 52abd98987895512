# Renders docs/recovery-guide.txt (its format is described at the top of that file).
#   awk -v target=readme  -f scripts/user-guide.awk docs/recovery-guide.txt   Markdown for README.md
#   awk -v target=windows -f scripts/user-guide.awk docs/recovery-guide.txt   plain text for README.txt
#   awk -v target=texts   -f scripts/user-guide.awk docs/recovery-guide.txt   the status texts, one a line
# A malformed source stops with a message naming its line, and exit status 1. POSIX awk (the
# Debian default is mawk): no gawk extensions.

BEGIN {
    if (target != "readme" && target != "windows" && target != "texts") {
        print "user-guide.awk: target must be readme, windows or texts" > "/dev/stderr"
        failed = 1
        exit 1
    }
    width = (target == "readme") ? 96 : 76
    label["left"] = "Left in the folder:"
    label["next"] = "Next press:"
    label["do"] = "What to do:"
    # Joins the words of a label so that a line never breaks inside it.
    glue = sprintf("%c", 1)
    for (name in label) gsub(/ /, glue, label[name])
    inBlock = 0
    blocks = 0
}

function fail(message) {
    printf "%s:%d: %s\n", FILENAME, FNR, message > "/dev/stderr"
    failed = 1
    exit 1
}

function trim(s) {
    sub(/^[ \t]+/, "", s)
    sub(/[ \t]+$/, "", s)
    return s
}

# Markdown: keeps `code` spans as they are; elsewhere escapes "*" and "<", which GitHub would
# take as emphasis or as the start of an HTML tag.
function markdown(s,    out, rest, tick, code, before) {
    out = ""
    rest = s
    while ((tick = index(rest, "`")) > 0) {
        before = substr(rest, 1, tick - 1)
        rest = substr(rest, tick + 1)
        code = index(rest, "`")
        if (code == 0) fail("a `backtick` span is not closed")
        out = out escape(before) "`" substr(rest, 1, code - 1) "`"
        rest = substr(rest, code + 1)
    }
    return out escape(rest)
}

function escape(s) {
    gsub(/\*/, "\\*", s)
    gsub(/</, "\\&lt;", s)
    return s
}

function plain(s) {
    gsub(/`/, "", s)
    return s
}

function text(s) { return target == "readme" ? markdown(s) : plain(s) }

function emit(line) {
    gsub(glue, " ", line)
    sub(/[ ]+$/, "", line)
    output[++lines] = line
}

# Fills words into lines of at most `width` columns: the first line starts with `first`, the
# others with `rest`. A word longer than a line stands alone on its own line.
function wrap(s, first, rest,    n, words, i, line, empty) {
    n = split(s, words, / +/)
    line = first
    empty = 1
    for (i = 1; i <= n; i++) {
        if (words[i] == "") continue
        if (empty) {
            line = line words[i]
            empty = 0
        } else if (length(line) + 1 + length(words[i]) > width) {
            emit(line)
            line = rest words[i]
        } else {
            line = line " " words[i]
        }
    }
    emit(line)
}

function blank() { if (lines > 0 && output[lines] != "") emit("") }

function renderTitle(s) {
    if (target == "readme") emit("## " text(s))
    else emit(plain(s))
}

function renderHeading(s,    underline) {
    blank()
    if (target == "readme") {
        emit("### " text(s))
    } else {
        emit("  " plain(s))
        underline = plain(s)
        gsub(/./, "-", underline)
        emit("  " underline)
    }
}

function renderPara(s) {
    blank()
    if (target == "readme") wrap(markdown(s), "", "")
    else wrap(plain(s), "  ", "  ")
}

# A status text or a file, with its fields in the order written.
function renderEntry(name,    i, all) {
    blank()
    if (target == "readme") {
        all = "- **" name ":**"
        for (i = 1; i <= fields; i++) {
            if (fieldName[i] == "means") all = all " " markdown(fieldText[i])
            else all = all " **" label[fieldName[i]] "** " markdown(fieldText[i])
        }
        wrap(all, "", "  ")
    } else {
        wrap(name, "  ", "    ")
        for (i = 1; i <= fields; i++) {
            if (fieldName[i] == "means") wrap(plain(fieldText[i]), "      ", "      ")
            else wrap(label[fieldName[i]] " " plain(fieldText[i]), "      ", "      ")
        }
    }
}

function endBlock(    name) {
    if (!inBlock) return
    inBlock = 0
    if (!forTarget) return
    if (kind == "title") {
        renderTitle(head)
    } else if (kind == "heading") {
        renderHeading(head)
    } else if (kind == "para") {
        renderPara(head)
    } else if (kind == "file") {
        renderEntry(target == "readme" ? markdown(head) : plain(head))
    } else {
        name = "Line " statusLine ": \"" head "\""
        renderEntry(target == "readme" ? "Line " statusLine ", \"" markdown(head) "\"" : name)
    }
}

function startBlock(s,    colon, kindPart, only) {
    colon = index(s, ": ")
    if (colon == 0) fail("a block starts with \"<kind>: \" (title, heading, para, line N, file)")
    kindPart = substr(s, 1, colon - 1)
    head = substr(s, colon + 2)
    only = ""
    if (match(kindPart, / \((readme|windows)\)$/)) {
        only = substr(kindPart, RSTART + 2, RLENGTH - 3)
        kindPart = substr(kindPart, 1, RSTART - 1)
    }
    forTarget = (only == "" || only == target)
    if (kindPart ~ /^line [1-5]$/) {
        kind = "line"
        statusLine = substr(kindPart, 6)
        if (only != "") fail("a status text is explained in both texts: no (readme) or (windows)")
        if (target == "texts") print head
        if (head != trim(head) || head == "") fail("a status text has no blanks around it")
    } else if (kindPart == "title" || kindPart == "heading" || kindPart == "para" || kindPart == "file") {
        kind = kindPart
    } else {
        fail("unknown block kind \"" kindPart "\"")
    }
    if (kind == "title" && blocks > 0) fail("the title is the first block")
    if (kind != "title" && blocks == 0) fail("the first block is the title")
    ++blocks
    fields = 0
    inBlock = 1
}

/^#/ { next }

/[^ -~]/ { fail("only printable ASCII and blanks (no tabs, no other characters)") }

/^ *$/ { endBlock(); next }

{
    if (!inBlock) {
        if ($0 ~ /^ /) fail("a block starts at the start of a line")
        startBlock($0)
        next
    }
    if (match($0, /^  [a-z]+: /)) {
        if (kind != "line" && kind != "file") fail("only line and file blocks have fields")
        name = substr($0, 3, RLENGTH - 4)
        if (name != "means" && name != "left" && name != "next" && name != "do")
            fail("unknown field \"" name "\" (means, left, next, do)")
        fieldName[++fields] = name
        fieldText[fields] = trim(substr($0, RLENGTH + 1))
        next
    }
    if (kind == "para" || kind == "title" || kind == "heading") {
        if (kind != "para") fail("a title or heading is one line")
        head = head " " trim($0)
        next
    }
    if ($0 !~ /^    [^ ]/) fail("a field goes on over lines indented four blanks")
    if (fields == 0) fail("a status text or file name is one line; its fields start indented two blanks")
    fieldText[fields] = fieldText[fields] " " trim($0)
}

END {
    if (failed) exit 1
    endBlock()
    if (target == "texts") exit 0
    while (lines > 0 && output[lines] == "") --lines
    for (i = 1; i <= lines; i++) print output[i]
}
