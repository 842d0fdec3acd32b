# Sourced by the scripts that need root (the demo and the test command), so
# that they run as written from a user's shell with sudo and from a root
# shell without it.
#
# run_as_root REASON SCRIPT [ARG...]
#   Returns at once when the shell is root. Otherwise runs `bash SCRIPT
#   ARG...` again through sudo, keeping the TUVELU_* variables, and never
#   returns; without sudo it says why root is needed and how to get it, and
#   exits with status 1.
run_as_root() {
  local reason=$1 script
  shift
  script=$(realpath "$1")
  shift
  [[ $(id -u) == 0 ]] && return 0
  if command -v sudo >/dev/null 2>&1; then
    local keep=() name
    for name in $(compgen -e); do
      [[ $name == TUVELU_* ]] && keep+=("$name=${!name}")
    done
    echo "$(basename "$script") needs root ($reason): running it through sudo." >&2
    exec sudo -- env "${keep[@]}" bash "$script" "$@"
  fi
  echo "$(basename "$script") needs root ($reason), and sudo is not installed." >&2
  echo "Run it from a root shell (su -, then bash $script)." >&2
  exit 1
}
