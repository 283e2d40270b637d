# bash completion for zelquip-sim

_zelquip_sim()
{
    local cur prev words cword
    _init_completion || return

    case $prev in
        -f | --fault)
            COMPREPLY=($(compgen -W 'silent slow= split blocks= oversize
                close-header close-data stall reset' -- "$cur"))
            [[ ${COMPREPLY-} == *= ]] && compopt -o nospace
            return
            ;;
        --instrument)
            _filedir toml
            return
            ;;
        --wave)
            COMPREPLY=($(compgen -W 'sine triangle' -- "$cur"))
            return
            ;;
        --sample-format)
            COMPREPLY=($(compgen -W 'int8 uint8 int16 int16be uint16 uint16be int32 int32be uint32 uint32be float32 float32be float64 float64be' -- "$cur"))
            return
            ;;
        -i | --identity | -n | --points | --max-clients | --idle | --frequency | --amplitude)
            return
            ;;
    esac

    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W '--identity --points --instrument --wave --frequency --amplitude
            --free-run --sample-format --fault --max-clients
            --idle --help --version -i -n -f -h -V' -- "$cur"))
    fi
} &&
    complete -F _zelquip_sim zelquip-sim

# ex: filetype=sh
