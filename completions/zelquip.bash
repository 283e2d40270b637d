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
        --plot)
            _filedir svg
            return
            ;;
        --record)
            _filedir toml
            return
            ;;
        --samples)
            COMPREPLY=($(compgen -W 'int8 uint8 int16 int16be uint16 uint16be int32 int32be uint32 uint32be float32 float32be float64 float64be' -- "$cur"))
            return
            ;;
        --web-key-file)
            _filedir
            return
            ;;
        -c | --command | -t | --timeout | --max-bytes | --scan | --parallel | --scale | \
            --offset | --x-increment | --x-origin | --unit | --web | --capture | --every)
            return
            ;;
    esac

    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W '--command --file --output --record --block --max-bytes
            --samples --scale --offset --x-increment --x-origin --unit --csv --plot --timeout --trace --quiet --check-errors --interactive --scan
            --parallel --json --web --web-key-file --web-public --capture --every --help --version
            -c -f -o -t -q -i -h -V' -- "$cur"))
    fi
} &&
    complete -F _zelquip zelquip

# ex: filetype=sh
