# bash completion for quilvar: the subcommands, each one's options, and as operands files,
# folders or the entries of the archive already on the command line. The subcommands and
# options are read from the tool's own --help, so that they are always the installed tool's.

# The words of the tool's help that name options of SUBCOMMAND's usage line.
_quilvar_options() {
    "$1" "$2" --help 2>/dev/null | sed -n '1,/^$/p' | grep -oE -- '(^|[ [|])-[-a-z0-9@]*[a-z0-9@]' | sed 's/^[ [|]//' |
        sort -u
    printf '%s\n' -q --quiet -h --help
}

# The entries of ARCHIVE, one a line, that begin with PREFIX.
_quilvar_members() {
    local name
    while IFS= read -r name; do
        [[ $name == "$3"* ]] && printf '%s\n' "$name"
    done < <("$1" list -1 "$2" 2>/dev/null)
}

_quilvar() {
    local tool=${COMP_WORDS[0]} cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
    local IFS=$'\n'
    COMPREPLY=()
    if [ "$COMP_CWORD" -eq 1 ]; then
        local subcommands
        subcommands=$("$tool" --help 2>/dev/null | sed -n '/^Subcommands:/,/^$/s/^  \([a-z-]*\) .*/\1/p')
        COMPREPLY=($(compgen -W "${subcommands}"$'\n'"--help"$'\n'"--version" -- "$cur"))
        return
    fi
    local subcommand=${COMP_WORDS[1]}
    case $prev in
    -d) COMPREPLY=($(compgen -d -- "$cur")); compopt -o filenames 2>/dev/null; return ;;
    --password-file) COMPREPLY=($(compgen -f -- "$cur")); compopt -o filenames 2>/dev/null; return ;;
    --paths) COMPREPLY=($(compgen -W $'none\nfull\nrelative' -- "$cur")); return ;;
    -x | --pattern | --dos-pattern | --index | --size | -j) return ;;
    esac
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$(_quilvar_options "$tool" "$subcommand")" -- "$cur"))
        return
    fi
    # Which operand this is: the words before it that are neither options nor their values.
    local k operand=0 archive=
    for ((k = 2; k < COMP_CWORD; ++k)); do
        case ${COMP_WORDS[k]} in
        -d | -x | --pattern | --dos-pattern | --index | --size | -j | --password-file | --paths) ((++k)) ;;
        -?*) ;;
        *)
            [ "$operand" -eq 0 ] && archive=${COMP_WORDS[k]}
            ((++operand))
            ;;
        esac
    done
    if [ "$operand" -eq 0 ]; then
        COMPREPLY=($(compgen -f -X '!*.[zZ][iI][pP]' -- "$cur") $(compgen -d -- "$cur"))
        compopt -o filenames 2>/dev/null
        return
    fi
    archive=${archive/#\~/$HOME}
    case $subcommand in
    add) COMPREPLY=($(compgen -f -- "$cur")); compopt -o filenames 2>/dev/null ;;
    add-tree) [ "$operand" -eq 1 ] && COMPREPLY=($(compgen -d -- "$cur")) && compopt -o filenames 2>/dev/null ;;
    list | extract | cat | delete | rename)
        [ "$subcommand" = rename ] && [ "$operand" -gt 1 ] && return
        [ "$archive" = - ] || [ ! -f "$archive" ] && return
        # The entry names as the shell must be given them (spaces and the like escaped).
        local name plain=${cur//\\/}
        while IFS= read -r name; do
            COMPREPLY+=("$(printf '%q' "$name")")
        done < <(_quilvar_members "$tool" "$archive" "$plain")
        ;;
    esac
}

complete -F _quilvar quilvar
