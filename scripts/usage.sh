# Sourced at the top of every script: `-h` or `--help` among its arguments
# prints the script's opening comment, which says how to call it and what
# it does, and ends the script there, before it has changed anything.
for usage_arg in "$@"; do
  case "$usage_arg" in
  -h | --help)
    awk 'NR == 1 && /^#!/ { next } !/^#/ { exit } { sub(/^# ?/, ""); print }' "$0"
    exit 0
    ;;
  esac
done
unset usage_arg
