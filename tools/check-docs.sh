#!/usr/bin/env bash
# Checks that every option that a program's --help names is in its manual
# page and in each shell's completion.
#   tools/check-docs.sh PROGRAM MANUAL_PAGE COMPLETION...
set -euo pipefail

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
exit "$status"
