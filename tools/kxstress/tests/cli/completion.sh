#!/bin/sh
# Shell completion as installed: bash's driven through its own completion
# function (COMP_WORDS, compgen), every command's options against that
# command's --help; zsh's in a real interactive zsh on a pseudo-terminal
# (zpty), Tab pressed and the edited line read back. zsh is skipped when it
# is not installed.
#   completion.sh KXSTRESS INSTALLED_DATADIR
set -u
kx=$1
share=$2
bash_file=$share/bash-completion/completions/kxstress
zsh_file=$share/zsh/vendor-completions/_kxstress
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

[ -f "$bash_file" ] || fail "no bash completion installed at $bash_file"
[ -f "$zsh_file" ] || fail "no zsh completion installed at $zsh_file"
"$kx" completion bash | cmp -s - "$bash_file" || fail "the installed bash completion is not what the program prints"
"$kx" completion fish >"$tmp/out" 2>&1
[ $? -eq 2 ] || fail "completion fish: not a usage error: $(cat "$tmp/out")"
mkdir "$tmp/d" && : >"$tmp/d/series.jsonl.gz" && : >"$tmp/d/report.json"

# 1. bash: each case is the words typed (the last is the one completed) and
#    the words offered, sorted. The workload words are run --help's own.
cat >"$tmp/cases" <<CASES
kxstress |completion info merge plot run screen verify --help --version
kxstress ru|run
kxstress run --wo|--workload
kxstress run -w a|all auto avx avx2 avx512
kxstress run --workload |all auto avx avx2 avx512 generic sse2
kxstress run --pattern s|sequential strided
kxstress run --verb|--verbose
kxstress screen --smt |1 2 each
kxstress screen --conditions |all heat idle steps
kxstress verify --check fp64-avx|fp64-avx fp64-avx2 fp64-avx512
kxstress completion |bash zsh
kxstress plot $tmp/d/s|$tmp/d/series.jsonl.gz
kxstress merge --json $tmp/d/r|$tmp/d/report.json
kxstress run --cpus 0-3 --dura|--duration
kxstress run --duration |
CASES
bash --norc --noprofile -c '
. "$1"
while IFS="|" read -r typed want; do
  read -r -a COMP_WORDS <<<"$typed"
  case "$typed" in *" ") COMP_WORDS+=("") ;; esac
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _kxstress
  got=$(printf "%s\n" "${COMPREPLY[@]}" | sed "/^$/d" | LC_ALL=C sort | tr "\n" " " | sed "s/ $//")
  want=$(printf "%s\n" $want | LC_ALL=C sort | tr "\n" " " | sed "s/ $//")
  [ "$got" = "$want" ] || echo "FAIL: bash completion of [$typed]: [$got], expected [$want]"
done <"$2"
' sh "$bash_file" "$tmp/cases" >"$tmp/bash.out" 2>&1
cat "$tmp/bash.out"
failures=$((failures + $(grep -c '^FAIL' "$tmp/bash.out")))

# Every option a command's --help lists is offered after "kxstress CMD -", and no other.
for cmd in info run verify merge screen plot completion; do
  "$kx" "$cmd" --help | grep -oE '^ +(-[a-zA-Z],)?--[a-z][a-z-]*(,--[a-z-]+)?' |
    tr ',' ' ' | tr ' ' '\n' | sed '/^$/d' | LC_ALL=C sort >"$tmp/help"
  bash --norc --noprofile -c '. "$1"; COMP_WORDS=(kxstress "$2" -); COMP_CWORD=2; _kxstress
    printf "%s\n" "${COMPREPLY[@]}"' sh "$bash_file" "$cmd" | LC_ALL=C sort >"$tmp/offered"
  [ -s "$tmp/help" ] && cmp -s "$tmp/help" "$tmp/offered" ||
    fail "$cmd: --help lists [$(tr '\n' ' ' <"$tmp/help")], completion offers [$(tr '\n' ' ' <"$tmp/offered")]"
done

# 2. zsh, interactive on a pseudo-terminal: each line typed ends in Tab;
#    Ctrl-T writes the edited line to a file (a widget) and Ctrl-U clears it.
if command -v zsh >/dev/null 2>&1; then
  mkdir "$tmp/fpath" && cp "$zsh_file" "$tmp/fpath/"
  cat >"$tmp/z.zsh" <<ZSH
zmodload zsh/zpty
zpty z zsh -f -i
zpty -w z "fpath=($tmp/fpath \\\$fpath); autoload -Uz compinit; compinit -u -D; PATH=$(dirname "$kx"):\\\$PATH"
zpty -w z "show() { print -r -- \"\\\$BUFFER|\" >>$tmp/buffers }; zle -N show; bindkey '^T' show; PS1='%% '"
for typed in 'kxstress scr' 'kxstress run --verb' 'kxstress screen --smt e' 'kxstress completion z' \\
             'kxstress plot $tmp/d/se' 'kxstress verify --check avx512-b'; do
  zpty -w -n z "\$typed"\$'\t'
  sleep 1
  zpty -w -n z \$'\x14\x15'
  sleep 0.3
done
# Each case writes one line; a loaded machine may take longer than the pauses.
for i in {1..100}; do
  [[ -f $tmp/buffers && \$(wc -l <$tmp/buffers) -ge 6 ]] && break
  sleep 0.1
done
zpty -w z exit
sleep 0.3
zpty -d z
ZSH
  timeout 60 zsh -f "$tmp/z.zsh" >/dev/null 2>&1
  printf '%s\n' 'kxstress screen |' 'kxstress run --verbose |' 'kxstress screen --smt each |' \
    'kxstress completion zsh |' "kxstress plot $tmp/d/series.jsonl.gz |" 'kxstress verify --check avx512-bf16 |' \
    >"$tmp/want"
  cmp -s "$tmp/want" "$tmp/buffers" ||
    fail "zsh completion: got [$(cat "$tmp/buffers" 2>/dev/null)], expected [$(cat "$tmp/want")]"
else
  echo "zsh is not installed: its completion was not driven (apt-get install zsh)"
fi

[ "$failures" -eq 0 ] && echo "completion: all passed"
exit "$failures"
