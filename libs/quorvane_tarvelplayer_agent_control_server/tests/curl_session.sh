#!/usr/bin/env bash
# An agent's session with curl: pair with the code the player shows, then drive it.
# Env: CURL, BASE (http://127.0.0.1:PORT), CODE (the pairing code), RO_TOKEN, OUT (a temp dir).
set -euo pipefail
fail() { echo "FAIL: $*" >&2; exit 1; }
status() { "$CURL" -s -o "$OUT/body" -w '%{http_code}' "$@"; }

s=$(status -X POST -H 'Content-Type: application/json' -d "{\"code\":\"$CODE\",\"client\":\"curl\"}" "$BASE/api/v1/pair/verify")
[ "$s" = 200 ] || fail "pair/verify answered $s: $(cat "$OUT/body")"
token=$(sed -n 's/.*"token":"\([0-9a-f]\{64\}\)".*/\1/p' "$OUT/body")
[ -n "$token" ] || fail "no token in $(cat "$OUT/body")"
grep -q '"token_type":"Bearer"' "$OUT/body" || fail "token_type"

s=$(status "$BASE/api/v1/state")
[ "$s" = 401 ] || fail "state without token answered $s"
"$CURL" -s -D "$OUT/head" -o /dev/null "$BASE/api/v1/state"
grep -qi '^WWW-Authenticate: Bearer realm="tarvel-player-2027"' "$OUT/head" || fail "no WWW-Authenticate"
if grep -qi '^Access-Control-Allow-Origin' "$OUT/head"; then fail "CORS header without an allow-list"; fi

s=$(status -H "Authorization: Bearer $token" "$BASE/api/v1/state")
[ "$s" = 200 ] || fail "state answered $s"
grep -q '"position_sec":42.5' "$OUT/body" || fail "state body $(cat "$OUT/body")"

s=$(status -X POST -H "Authorization: Bearer $token" -d '{"seconds":600,"accurate":true}' "$BASE/api/v1/seek")
[ "$s" = 200 ] || fail "seek answered $s"
grep -q '"position_sec":600.0' "$OUT/body" || fail "seek body $(cat "$OUT/body")"
grep -q '"accurate":true' "$OUT/body" || fail "seek accurate"

s=$("$CURL" -s -o "$OUT/frame.png" -w '%{http_code} %{content_type} %{size_download}' \
  -H "Authorization: Bearer $token" "$BASE/api/v1/debug/frame.png")
[ "$s" = "200 image/png 136" ] || fail "frame.png answered $s"
[ "$(head -c 8 "$OUT/frame.png" | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ] || fail "not a PNG"

s=$(status -X POST -H "Authorization: Bearer $RO_TOKEN" -d '{"seconds":1}' "$BASE/api/v1/seek")
[ "$s" = 403 ] || fail "seek with a read-only token answered $s"
grep -q '"code":"read_only"' "$OUT/body" || fail "read-only body"
s=$(status -H "Authorization: Bearer $RO_TOKEN" "$BASE/api/v1/state")
[ "$s" = 200 ] || fail "state with a read-only token answered $s"

# A token holder may start another pairing; an unauthenticated peer may not see a code.
s=$(status -X POST "$BASE/api/v1/pair/start")
[ "$s" = 403 ] || fail "unauthenticated pair/start answered $s"
if grep -q '"code":"[0-9]' "$OUT/body"; then fail "code leaked"; fi
s=$(status -X POST -H "Authorization: Bearer $token" -d '{"ttl_seconds":60}' "$BASE/api/v1/pair/start")
[ "$s" = 200 ] || fail "pair/start answered $s"
grep -q '"expires_in":60' "$OUT/body" || fail "pair/start body"

# Browser-borne requests: a foreign page, a cross-site fetch and a rebound host name.
s=$(status -H "Authorization: Bearer $token" -H 'Origin: http://evil.example' "$BASE/api/v1/state")
[ "$s" = 403 ] || fail "cross-origin request answered $s"
s=$(status -X OPTIONS -H 'Origin: http://evil.example' -H 'Access-Control-Request-Method: POST' "$BASE/api/v1/seek")
[ "$s" = 403 ] || fail "cross-origin preflight answered $s"
s=$(status -H 'Sec-Fetch-Site: cross-site' "$BASE/api/v1/debug/frame.png")
[ "$s" = 403 ] || fail "cross-site fetch answered $s"
s=$(status -H "Authorization: Bearer $token" -H 'Host: rebind.example' "$BASE/api/v1/state")
[ "$s" = 403 ] || fail "foreign Host answered $s"
s=$(status -H "Authorization: Bearer $token" -H "Host: localhost:${BASE##*:}" "$BASE/api/v1/state")
[ "$s" = 200 ] || fail "localhost Host answered $s"
echo "curl session ok"
