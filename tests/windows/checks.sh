# Shared by the scripts that drive Windows programs under Wine; sourced, not run.

failures=0
check() {  # check <what> <expected> <actual>
  if [ "$2" == "$3" ]; then
    echo "ok   $1"
  else
    echo "FAIL $1: expected [$2], got [$3]"
    failures=$((failures + 1))
  fi
}

# Polls a condition for up to `limit` tenths of a second (Wine's first start of a program is slow).
await() {  # await <limit> <command...>
  local limit=$1
  shift
  for _ in $(seq "$limit"); do
    if "$@"; then return 0; fi
    sleep 0.1
  done
  return 1
}

# Wine sees the Linux root as drive Z:.
winpath() { echo "Z:$(echo "$1" | tr / '\\')"; }
