#!/bin/sh
# The Windows zip as a user gets it: unpacked into an empty directory, it
# holds exactly the tool, the library, its header and import library, the
# schemas and the manual; kxstress.exe runs verify --quick from there; the
# exe and the DLL import nothing beyond Windows' own DLLs and kx.dll.
#   package.sh WINE_RUN OBJDUMP ZIP
set -u
wine_run=$1
objdump=$2
zip=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

python3 - "$zip" "$tmp" <<'PY' || { echo "FAIL: the zip"; exit 1; }
import sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
assert z.testzip() is None, "a damaged member"
names = sorted(n.split("/", 1)[1] for n in z.namelist() if not n.endswith("/"))
want = sorted(["kxstress.exe", "kx.dll", "libkx.dll.a", "kx.h", "report.schema.json", "series.schema.json",
               "fleet.schema.json", "kxstress.txt", "LICENSE"])
assert names == want, (names, want)
z.extractall(sys.argv[2])
PY
dir=$(find "$tmp" -mindepth 1 -maxdepth 1 -type d)
grep -q "^NAME" "$dir/kxstress.txt" && grep -q "kxstress  *-  *processor" "$dir/kxstress.txt" || fail "the manual is not the man page"
if grep -q "$(printf '\033')\|$(printf '\010')" "$dir/kxstress.txt"; then fail "the manual holds terminal escapes"; fi

# Windows' own DLLs (as every Windows since 7 has them) and the library.
system="advapi32.dll kernel32.dll msvcrt.dll powrprof.dll wevtapi.dll ntdll.dll"
for bin in kxstress.exe kx.dll; do
  "$objdump" -p "$dir/$bin" >"$tmp/imports" || { fail "objdump -p $bin"; continue; }
  dlls=$(sed -n 's/^[[:space:]]*DLL Name: //p' "$tmp/imports" | tr 'A-Z' 'a-z')
  [ -n "$dlls" ] || fail "$bin: no imports read"
  for d in $dlls; do
    case " $system " in *" $d "*) continue ;; esac
    [ "$bin" = kxstress.exe ] && [ "$d" = kx.dll ] && continue
    fail "$bin needs $d, which is neither Windows' nor in the zip"
  done
done
echo "$dlls" | grep -q "kx.dll" && fail "kx.dll imports itself"

# Run from the unpacked directory, found there and nowhere else.
export KXSTRESS_MEMORY=16M
(cd "$dir" && "$wine_run" ./kxstress.exe verify --quick --cpus 0 --json "$tmp/report.json") >"$tmp/out" 2>&1
code=$?
[ "$code" -eq 0 ] || fail "verify --quick from the zip: exit $code: $(tail -3 "$tmp/out")"
python3 - "$dir/report.schema.json" "$tmp/report.json" <<'PY' || fail "the report against the schema in the zip"
import json, sys, jsonschema
schema, r = json.load(open(sys.argv[1])), json.load(open(sys.argv[2]))
jsonschema.Draft202012Validator(schema).validate(r)
assert r["command"] == "verify" and r["exit_code"] == 0, r["exit_code"]
PY
[ "$failures" -eq 0 ] || exit 1
echo "the Windows zip: complete, self-contained, runs"
