#!/usr/bin/env bash
# Checks that every option that a program's --help names is in its manual
# page and in each shell's completion, and that the manual page introduces
# each option as --help does (its short name, its long name, its value).
#   tools/check-docs.sh PROGRAM MANUAL_PAGE COMPLETION...
# With --roff, checks the manual pages' source alone: no control bytes (an
# escape such as \f written as the byte it makes), and no words that a
# font macro (.BR, .IR, ...) runs together: its arguments are set without
# spaces between them, so "a b c" must be quoted as one.
#   tools/check-docs.sh --roff MANUAL_PAGE...
set -euo pipefail

if [ "${1:-}" = --roff ]; then
    shift
    exec /usr/bin/python3 - "$@" <<'EOF'
import re, sys
status = 0
for path in sys.argv[1:]:
    for number, line in enumerate(open(path, encoding="utf-8"), 1):
        line = line.rstrip("\n")
        where = f"check-docs: {path}:{number}:"
        if re.search(r"[\x00-\x08\x0b-\x1f\x7f]", line):
            print(f"{where} a control byte: {line!r}", file=sys.stderr)
            status = 1
        macro = re.match(r"^\.(BR|RB|BI|IB|IR|RI)\s+(.*)$", line)
        if not macro:
            continue
        arguments = re.findall(r'"[^"]*"|\S+', macro.group(2))
        for first, second in zip(arguments, arguments[1:]):
            # Two words in a row, unquoted, are set as one ("datatothe");
            # an ending such as ADDRESS es is meant.
            if (re.fullmatch(r"[A-Za-z]{2,}", first) and re.fullmatch(r"[A-Za-z]+", second)
                    and second not in ("s", "es")):
                print(f"{where} .{macro.group(1)} runs \"{first}\" and \"{second}\" together: "
                      "quote the words as one argument", file=sys.stderr)
                status = 1
sys.exit(status)
EOF
fi

program=$1
page=$2
shift 2

# The options, long and short, from the lines that introduce them.
options=$("$program" --help |
    grep -oE '^ +(-[A-Za-z], )?--[a-z][a-z-]*' |
    grep -oE -- '--?[A-Za-z][a-z-]*' | sort -u)
if [ -z "$options" ]; then
    echo "check-docs: $program --help names no option" >&2
    exit 1
fi

status=0
# roff writes a minus sign as \-.
plain_page=$(sed 's/\\-/-/g' "$page")
for option in $options; do
    if ! grep -qE -- "(^|[^a-z-])$option([^a-z-]|\$)" <<< "$plain_page"; then
        echo "check-docs: $option is not in $page" >&2
        status=1
    fi
    for completion in "$@"; do
        case $completion in
            *.fish)
                # fish names options without their dashes: -s c, -l command.
                if [[ $option == --* ]]; then
                    pattern="-l ${option#--}( |\$)"
                else
                    pattern="-s ${option#-}( |\$)"
                fi
                ;;
            *)
                pattern="(^|[^a-z-])$option([^a-z-]|\$)"
                ;;
        esac
        if ! grep -qE -- "$pattern" "$completion"; then
            echo "check-docs: $option is not in $completion" >&2
            status=1
        fi
    done
done
# Each option's heading in --help ("-c, --command TEXT") against the tags of
# the manual page's paragraphs (.TP), which may name two options at once
# ("--scale A, --offset B").
"$program" --help | /usr/bin/python3 -c '
import re, shlex, sys
introduced = (re.match(r"^  (?:(-\w, )|    )(--[a-z][a-z-]*(?: \S+)?)(?:  |$)", line)
              for line in sys.stdin)
headings = [(m.group(1) or "") + m.group(2) for m in introduced if m]
lines = open(sys.argv[1], encoding="utf-8").read().splitlines()
tags = []
for before, tag in zip(lines, lines[1:]):
    if before == ".TP" and tag.startswith(".") and "\\-\\-" in tag:
        plain = re.sub(r"\\f[BIRP]", "", tag.replace("\\-", "-"))
        tags.append("".join(shlex.split(plain)[1:]))
status = 0
for heading in headings:
    if not any(t == heading or t.startswith(heading + ", ") or t.endswith(", " + heading)
               for t in tags):
        print(f"check-docs: {sys.argv[1]} introduces no option as \"{heading}\"", file=sys.stderr)
        status = 1
sys.exit(status)
' "$page" || status=1
exit "$status"
