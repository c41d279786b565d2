# bash completion for kelvane. kelvane itself says what may come next
# (`kelvane __complete`), so that this never falls behind its commands.

_kelvane() {
  # Always the kelvane on PATH: a Tab must never run a program that the
  # line merely names (./kelvane in a folder someone else filled).
  local -a reply
  mapfile -t reply < <(command kelvane __complete bash "$COMP_WORDBREAKS" \
    "${COMP_LINE:0:COMP_POINT}" 2>/dev/null)
  if [[ ${reply[0]-} == @directories ]]; then
    compopt -o filenames 2>/dev/null
    local cur
    if declare -F _filedir >/dev/null; then
      # bash-completion's, which knows the word as typed, colons included.
      _get_comp_words_by_ref -n : cur
      _filedir -d
      __ltrim_colon_completions "$cur"
    else
      cur=${COMP_WORDS[COMP_CWORD]}
      mapfile -t COMPREPLY < <(compgen -d -- "$cur")
    fi
    return 0
  fi
  [[ ${reply[0]-} == @words ]] && COMPREPLY=("${reply[@]:1}")
  return 0
}
complete -F _kelvane kelvane
