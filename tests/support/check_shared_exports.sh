#!/usr/bin/env bash
# Checks that the shared chat library LIBRARY exports the public API alone: every defined
# dynamic symbol is a name in namespace quarochat (a function, member or datum, the type
# information, virtual table or thunk of one of its classes, a static local or guard variable of
# one of its functions), judged by its mangled form so that an internal function whose
# signature merely names a quarochat type counts as internal; and the public client is among them.
# ctest runs it as shared_library_exports:  check_shared_exports.sh LIBRARY
set -euo pipefail
library=$1
symbols=$(nm -D --defined-only "$library" | cut -d' ' -f3-)
# _Z, then a guard variable (GV), local entity (Z), type datum (TV TI TS TT) or thunk (Th, Tv
# with their offsets), then a nested name (N, with K/R/O qualifiers) whose first part is quarochat.
public='^_Z(GV)?Z?(T[VIST]|Thn?[0-9]+_|Tvn?[0-9]+_n?[0-9]+_)?N[KRO]*9quarochat'
others=$(grep -Ev "$public" <<<"$symbols" || true)
if [[ -n $others ]]; then
  echo "$(wc -l <<<"$others") dynamic symbols outside namespace quarochat, e.g.:" >&2
  head -n 20 <<<"$others" | c++filt | cut -c1-200 >&2
  exit 1
fi
demangled=$(c++filt <<<"$symbols")
grep -q '^quarochat::QuaroChatClient::loginWithUsername(' <<<"$demangled" || {
  echo "the public client is not exported" >&2
  exit 1
}
grep -q '^typeinfo for quarochat::QuaroChatTextMessageBody$' <<<"$demangled" || {
  echo "the message bodies' type information is not exported" >&2
  exit 1
}
echo "$(wc -l <<<"$symbols") dynamic symbols, all in namespace quarochat"
