# Sourced first by each of the project's commands: -h or --help as the first
# argument prints the command's opening comment and exits, before any work.
# A script sourced by another one (wheels-aarch64 by wheels) is left to it.
if [[ "${BASH_SOURCE[1]}" == "$0" ]]; then
    case "${1:-}" in
        -h | --help)
            sed -n '2,/^[^#]/{/^#/{s/^# \{0,1\}//;p}}' "$0"
            exit 0
            ;;
    esac
fi
