# bash completion for qvdesk-cli                                   -*- shell-script -*-
# Installed into bash-completion's completions folder; works without bash-completion too.

_qvdesk_cli() {
    local cur prev words cword
    if declare -F _init_completion >/dev/null 2>&1; then
        _init_completion -n = || return
    else
        words=("${COMP_WORDS[@]}")
        cword=$COMP_CWORD
        cur=${COMP_WORDS[COMP_CWORD]}
        prev=${COMP_WORDS[COMP_CWORD - 1]}
    fi

    local subcommands="status positions orders accounts probe-history login logout search instrument
                       buy sell cancel close watch doctor help"

    # The subcommand, if one is on the line already (-c takes the word after it).
    local i sub= at=0
    for ((i = 1; i < cword; i++)); do
        case ${words[i]} in
            -c | --config) ((i++)) ;;
            -*) ;;
            *) sub=${words[i]} at=$i; break ;;
        esac
    done

    # The four reports also write CSV.
    local formats="text json"
    case $sub in
        status | positions | orders | accounts) formats="text json csv" ;;
    esac

    # --format=VALUE, however the line was split at the "=".
    if [[ $cur == --format=* ]]; then
        COMPREPLY=($(compgen -W "$formats" -- "${cur#--format=}"))
        return
    fi
    if [[ $prev == = && ${words[cword - 2]} == --format ]] ||
       [[ $cur == = && $prev == --format ]]; then
        [[ $cur == = ]] && cur=
        COMPREPLY=($(compgen -W "$formats" -- "$cur"))
        return
    fi

    case $prev in
        -c | --config)
            compopt -o filenames 2>/dev/null
            if declare -F _filedir >/dev/null 2>&1; then
                _filedir
            else
                COMPREPLY=($(compgen -f -- "$cur"))
            fi
            return
            ;;
        --format)
            COMPREPLY=($(compgen -W "$formats" -- "$cur"))
            return
            ;;
        --tif)
            COMPREPLY=($(compgen -W "DAY GTC IOC" -- "$cur"))
            return
            ;;
        --position-effect)
            COMPREPLY=($(compgen -W "OPENING CLOSING" -- "$cur"))
            return
            ;;
        --limit | --instrument-id | --code | --quotes | --client-id)
            return
            ;;
    esac

    if [[ -z $sub ]]; then
        if [[ $cur == -* ]]; then
            COMPREPLY=($(compgen -W "-c --config -h --help -V --version" -- "$cur"))
        else
            COMPREPLY=($(compgen -W "$subcommands" -- "$cur"))
        fi
        return
    fi

    case $sub in
        positions | orders)
            COMPREPLY=($(compgen -W "--format --wide --client-id -h --help" -- "$cur"))
            ;;
        status | accounts | search | instrument)
            COMPREPLY=($(compgen -W "--format --client-id -h --help" -- "$cur"))
            ;;
        probe-history)
            COMPREPLY=($(compgen -W "--client-id -h --help" -- "$cur"))
            ;;
        buy | sell)
            COMPREPLY=($(compgen -W "--limit --tif --instrument-id --position-effect -y --yes
                                     --dry-run --client-id -h --help" -- "$cur"))
            ;;
        cancel)
            COMPREPLY=($(compgen -W "-y --yes --dry-run --client-id -h --help" -- "$cur"))
            ;;
        close)
            COMPREPLY=($(compgen -W "--code -y --yes --dry-run --client-id -h --help" -- "$cur"))
            ;;
        watch)
            COMPREPLY=($(compgen -W "--quotes --status --no-reconnect --format --client-id -h
                                     --help" -- "$cur"))
            ;;
        help)
            ((cword == at + 1)) &&
                COMPREPLY=($(compgen -W "${subcommands% help}" -- "$cur"))
            ;;
        *)
            COMPREPLY=($(compgen -W "-h --help" -- "$cur"))
            ;;
    esac
}
complete -F _qvdesk_cli qvdesk-cli
