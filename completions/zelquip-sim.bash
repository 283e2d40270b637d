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
        -i | --identity | -n | --points | --max-clients | --idle)
            return
            ;;
    esac

    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W '--identity --points --fault --max-clients
            --idle --help --version -i -n -f -h -V' -- "$cur"))
    fi
} &&
    complete -F _zelquip_sim zelquip-sim

# ex: filetype=sh
