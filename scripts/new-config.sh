#!/usr/bin/env bash
# Writes a first config.json: the sample settings with a new random password
# for each staff role, in a file only its owner can read. Never replaces an
# existing file. Says where the passwords are, but never prints them: a
# terminal's scrollback and logs are no place for them.
#   usage: scripts/new-config.sh PATH
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
DEST=${1:?usage: scripts/new-config.sh PATH}
SAMPLE=$ROOT/scripts/sample-config.json
KEYS=(manager_password admin_password moderator_password guard_password trusted_password)

if [ -e "$DEST" ] || [ -L "$DEST" ]; then
  echo "new-config: $DEST exists already; left as it is" >&2
  exit 1
fi

# 12 random bytes as 24 hex digits (96 bits), easy to type after /login. The
# password only ever passes through this shell's own variables, never through
# a command line, where other users of the machine could read it.
random_password() { od -An -N12 -tx1 /dev/urandom | tr -d ' \n'; }

umask 077
tmp=$(mktemp "$(dirname "$DEST")/.config.json.XXXXXX")
trap 'rm -f "$tmp"' EXIT
declare -A filled=()
while IFS= read -r line || [ -n "$line" ]; do
  for key in "${KEYS[@]}"; do
    if [[ $line =~ ^([[:space:]]*\"$key\"[[:space:]]*:[[:space:]]*)\"\"(.*)$ ]]; then
      line="${BASH_REMATCH[1]}\"$(random_password)\"${BASH_REMATCH[2]}"
      filled[$key]=1
    fi
  done
  printf '%s\n' "$line"
done <"$SAMPLE" >"$tmp"
for key in "${KEYS[@]}"; do
  if [ -z "${filled[$key]:-}" ]; then
    echo "new-config: $SAMPLE has no empty \"$key\" to fill in; nothing written" >&2
    exit 1
  fi
done
chmod 600 "$tmp"
# A hard link never replaces a file that appeared in the meantime.
if ! ln "$tmp" "$DEST" 2>/dev/null; then
  echo "new-config: could not create $DEST; nothing written" >&2
  exit 1
fi

echo "new-config: created $DEST (readable by you only) with a random password for each staff role;"
echo "new-config: they stand there under manager_password, admin_password, moderator_password, guard_password"
echo "new-config: and trusted_password. Staff type /login ROLE PASSWORD in chat (ROLE: manager, admin, mod, guard, trusted)."
