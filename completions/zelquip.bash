# bash completion for zelquip

_zelquip()
{
    local cur prev words cword
    _init_completion || return

    case $prev in
        -f | --file | -o | --output)
            _filedir
            return
            ;;
        -c | --command | -t | --timeout | --max-bytes | --scan | --parallel)
            return
            ;;
    esac

    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W '--command --file --output --block --max-bytes
            --timeout --trace --quiet --check-errors --interactive --scan
            --parallel --json --help --version -c -f -o -t -q -i -h -V' -- "$cur"))
    fi
} &&
    complete -F _zelquip zelquip

# ex: filetype=sh
