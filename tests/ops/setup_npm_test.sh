#!/usr/bin/env bash
# scripts/setup when npm fails: it ends with one line that says what to do,
# not with npm's own report. Run in a copy of the scripts beside a lock file
# that names a package not in place, with an npm that fails as npm does.
set -euo pipefail
setup=$1
skip() { echo "skipped: $*"; exit 77; }
command -v node >/dev/null || skip "no node here: setup's check of the npm packages needs it"
tmp=$(mktemp -d "${TMPDIR:-/tmp}/kolv-setup-npm.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/repo/scripts" "$tmp/bin" "$tmp/home"
cp "$setup" "$tmp/repo/scripts/setup"
cat >"$tmp/repo/package-lock.json" <<'JSON'
{"name":"x","lockfileVersion":3,"packages":{"":{},"node_modules/not-here":{"version":"1.0.0"}}}
JSON
for tool in apt-get sudo; do
  printf '#!/bin/sh\necho "%s $*" >>"%s/asked"\nexit 1\n' "$tool" "$tmp" >"$tmp/bin/$tool"
  chmod +x "$tmp/bin/$tool"
done

fail=0
# npm's code, then what the one line must say.
while IFS='|' read -r code want; do
  cat >"$tmp/bin/npm" <<NPM
#!/bin/sh
echo "npm error code $code" >&2
echo "npm error errno $code" >&2
echo "npm error request to https://registry.npmjs.org/not-here failed, reason: something long" >&2
echo "npm error A complete log of this run can be found in: /root/.npm/_logs/x.log" >&2
exit 1
NPM
  chmod +x "$tmp/bin/npm"
  got=0
  HOME=$tmp/home PATH=$tmp/bin:$PATH "$tmp/repo/scripts/setup" >"$tmp/said" 2>&1 || got=$?
  if grep -q '^apt-get\|^sudo' "$tmp/asked" 2>/dev/null; then
    skip "packages are missing here, setup would install them ($(head -n 1 "$tmp/asked"))"
  fi
  [ "$got" = 1 ] || { echo "$code: setup ended with $got"; fail=1; }
  lines=$(wc -l <"$tmp/said")
  [ "$lines" = 1 ] || { echo "$code: setup said $lines lines:"; cat "$tmp/said"; fail=1; }
  grep -q "^setup: .*$want.*run scripts/setup again$" "$tmp/said" ||
    { echo "$code: the line does not say \"$want\":"; cat "$tmp/said"; fail=1; }
  ! grep -q 'npm error' "$tmp/said" || { echo "$code: npm's own report shows"; fail=1; }
done <<'CASES'
SELF_SIGNED_CERT_IN_CHAIN|add its CA to the system's store
UNABLE_TO_GET_ISSUER_CERT_LOCALLY|update-ca-certificates
ENOTFOUND|the npm registry is reachable
CASES
exit $fail
