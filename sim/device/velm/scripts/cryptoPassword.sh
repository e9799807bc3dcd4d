#!/bin/sh
# Stand-in for the device's password script. It does not encrypt: "enc" prints "FAKEENC:"
# followed by the password in Base64, "dec" reverses that. Enough for the sandbox to store and
# read back a web password in a form that is plainly not the password itself. Nothing is
# printed after the value, as the value is stored exactly as printed.
case "$1" in
enc)
  printf 'FAKEENC:%s' "$(printf '%s' "$2" | base64 -w0)"
  ;;
dec)
  case "$2" in
  FAKEENC:*) printf '%s' "${2#FAKEENC:}" | base64 -d ;;
  *) echo "cryptoPassword.sh: not an encrypted password" >&2; exit 1 ;;
  esac
  ;;
*)
  echo "usage: cryptoPassword.sh enc|dec password" >&2
  exit 2
  ;;
esac
