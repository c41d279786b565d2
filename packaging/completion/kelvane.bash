# bash completion for kelvane. kelvane itself says what may come next
# (`kelvane __complete`), so that this never falls behind its commands.

_kelvane() {
  local program=${COMP_WORDS[0]}
  [[ $program == */* && -x $program ]] || program=kelvane
  local cur=${COMP_WORDS[COMP_CWORD]}
  local IFS=$'\n'
  local -a reply
  reply=($("$program" __complete bash "$COMP_WORDBREAKS" "${COMP_LINE:0:COMP_POINT}" 2>/dev/null))
  if [[ ${reply[0]-} == @directories ]]; then
    compopt -o filenames 2>/dev/null
    if declare -F _filedir >/dev/null; then
      _filedir -d
    else
      COMPREPLY=($(compgen -d -- "$cur"))
    fi
    return 0
  fi
  COMPREPLY=("${reply[@]}")
  return 0
}
complete -F _kelvane kelvane
