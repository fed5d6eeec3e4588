#!/usr/bin/env bash
# Checks that the shared chat library LIBRARY exports the public API alone: every defined
# dynamic symbol belongs to namespace quarochat (its functions and data, or the type information,
# virtual tables, thunks and guard variables of its classes), and the public client is among them.
# ctest runs it as shared_library_exports:  check_shared_exports.sh LIBRARY
set -euo pipefail
library=$1
symbols=$(nm -D --defined-only "$library" | cut -d' ' -f3- | c++filt)
public='^((typeinfo|typeinfo name|vtable|VTT|guard variable) for |(non-virtual |virtual )?thunk to )?quarochat::'
others=$(grep -Ev "$public" <<<"$symbols" || true)
if [[ -n $others ]]; then
  echo "$(wc -l <<<"$others") dynamic symbols outside namespace quarochat, e.g.:" >&2
  head -n 20 <<<"$others" >&2
  exit 1
fi
grep -q '^quarochat::QuaroChatClient::loginWithUsername(' <<<"$symbols" || {
  echo "the public client is not exported" >&2
  exit 1
}
grep -q '^typeinfo for quarochat::QuaroChatTextMessageBody$' <<<"$symbols" || {
  echo "the message bodies' type information is not exported" >&2
  exit 1
}
echo "$(wc -l <<<"$symbols") dynamic symbols, all in namespace quarochat"
