#!/usr/bin/env bash
# The DNS TXT resolver against a real server: dnsmasq inside a network
# namespace of this test's own, whose resolv.conf names it. Nothing here
# touches the machine's own resolver.
#   native_dns_test.sh PROBE TARNWICK
set -euo pipefail
probe=$1
tool=$2

if [[ $(id -u) -ne 0 ]]; then
    echo "SKIP: the native DNS test needs root to create a network namespace (ip netns add)"
    exit 77
fi
for program in ip dnsmasq; do
    if ! command -v "$program" >/dev/null; then
        echo "SKIP: $program is not installed (scripts/setup installs iproute2 and dnsmasq-base)"
        exit 77
    fi
done

ns="tw-dns-$$-$RANDOM"
work=$(mktemp -d)
dnsmasq_pid=""
silent_pid=""
cleanup() {
    if [[ -n $silent_pid ]]; then
        kill "$silent_pid" 2>/dev/null || true
        wait "$silent_pid" 2>/dev/null || true
    fi
    if [[ -n $dnsmasq_pid ]]; then
        kill "$dnsmasq_pid" 2>/dev/null || true
        wait "$dnsmasq_pid" 2>/dev/null || true
    fi
    ip netns del "$ns" 2>/dev/null || true
    rm -rf "/etc/netns/$ns" "$work"
}
trap cleanup EXIT

ip netns add "$ns"
mkdir -p "/etc/netns/$ns"
# The search list would turn "alpha" into alpha.test.example: queries must
# never use it.
printf 'nameserver 127.0.0.1\nsearch test.example\noptions ndots:1\n' >"/etc/netns/$ns/resolv.conf"
ip -n "$ns" link set lo up
ip -n "$ns" addr add 127.0.0.2/8 dev lo

# An upstream that takes every query and never answers.
ip netns exec "$ns" python3 -c '
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.2", 53))
while True:
    s.recvfrom(4096)
' &
silent_pid=$!

long=$(printf 'L%.0s' $(seq 1 300))

# A DKIM key for the tool's own run, longer than one character-string, and two
# messages signed with it: one for test.example, and one claiming
# attacker.example whose selector hides a NUL. Cut at the NUL, that
# selector's key name would be test.example's own key.
openssl genrsa -out "$work/key.pem" 2048 2>/dev/null
/usr/bin/python3 - "$work" <<'PY'
import base64, subprocess, sys
import dkim
work = sys.argv[1]
key = open(work + "/key.pem", "rb").read()
def signed(name, sender, selector, domain):
    msg = b"From: " + sender + b"\r\nTo: b@example.org\r\nSubject: hi\r\n\r\nbody\r\n"
    sig = dkim.sign(msg, selector, domain, key, include_headers=[b"from", b"to", b"subject"])
    open(work + "/" + name, "wb").write(sig + msg)
signed("signed.eml", b"Jane <jane@test.example>", b"sel", b"test.example")
signed("nul.eml", b"Mallory <m@attacker.example>", b"sel._domainkey.test.example\0", b"attacker.example")
der = subprocess.run(["openssl", "rsa", "-in", work + "/key.pem", "-pubout", "-outform", "DER"],
                     capture_output=True, check=True).stdout
open(work + "/key.txt", "w").write("v=DKIM1; k=rsa; p=" + base64.b64encode(der).decode())
PY
ip netns exec "$ns" dnsmasq --no-daemon --conf-file=/dev/null --no-resolv --no-hosts \
    --listen-address=127.0.0.1 --bind-interfaces --pid-file= \
    --log-queries --log-facility="$work/dnsmasq.log" \
    --local=/test.example/ --local=/gone.example/ \
    --txt-record=multi.test.example,"v=DKIM1; k=rsa; ","p=abc" \
    --txt-record=multi.test.example,"second record" \
    --txt-record=alpha.test.example,alpha \
    --txt-record=sel._domainkey.test.example,"$(cat "$work/key.txt")" \
    --txt-record=_dmarc.test.example,"v=DMARC1; p=reject" \
    --txt-record=big.test.example,short \
    --txt-record=big.test.example,"$long" \
    --host-record=nodata.test.example,192.0.2.1 \
    --server=/dead.example/192.0.2.53 --server=/silent.example/127.0.0.2 2>"$work/dnsmasq.stderr" &
dnsmasq_pid=$!

# dnsmasq is ready once it answers.
for _ in $(seq 1 50); do
    if ip netns exec "$ns" "$probe" 100 alpha.test.example | grep -q '^  alpha$'; then break; fi
    sleep 0.1
done

failures=0
expect() {
    local what=$1 expected=$2 actual=$3
    if [[ $expected == "$actual" ]]; then
        echo "ok: $what"
    else
        echo "FAIL: $what"
        diff <(printf '%s\n' "$expected") <(printf '%s\n' "$actual") || true
        failures=$((failures + 1))
    fi
}

# The second spelling normalises to the first name: answered again from the
# message's answers, at no further query.
expect "multi-string records joined, several per name, names normalised" \
"multi.test.example values 2
  second record
  v=DKIM1; k=rsa; p=abc
Multi.Test.EXAMPLE.. values 2
  second record
  v=DKIM1; k=rsa; p=abc
queries 1" \
"$(ip netns exec "$ns" "$probe" 100 multi.test.example Multi.Test.EXAMPLE..)"

expect "records over the byte limit are left out, the rest of the answer stays" \
"multi.test.example values 2
  second record
  v=DKIM1; k=rsa; p=abc
big.test.example values 1
  short
queries 2" \
"$(ip netns exec "$ns" "$probe" 21 multi.test.example big.test.example)"

expect "one byte over the limit" \
"multi.test.example values 1
  second record
queries 1" \
"$(ip netns exec "$ns" "$probe" 20 multi.test.example)"

expect "a record longer than one character-string" \
"big.test.example values 2
  $long
  short
queries 1" \
"$(ip netns exec "$ns" "$probe" 300 big.test.example)"

expect "NXDOMAIN, NODATA, no search list, unreachable and silent upstreams, refused names" \
"gone.example nxdomain
x.gone.example nxdomain
nodata.test.example values 0
alpha values 0
dead.example values 0
x.silent.example values 0
a b.test.example values 0
sel._domainkey.test\\x5C.example values 0
queries 8" \
"$(ip netns exec "$ns" "$probe" 100 gone.example x.gone.example nodata.test.example alpha dead.example \
    x.silent.example 'a b.test.example' 'sel._domainkey.test\.example')"

# The tool: the key and the policy come from the server.
report=$(ip netns exec "$ns" "$tool" inspect --format json --verify-dkim --evaluate-dmarc "$work/signed.eml")
expect "inspect verifies DKIM and evaluates DMARC over the system resolver" \
"pass pass 3" \
"$(printf '%s' "$report" | python3 -c '
import json, sys
a = json.load(sys.stdin)["analysis"]["authentication"]
print(a["dkim"][0]["result"], a["dmarc"]["result"], a["dns_queries"])')"

key_queries() { grep -c 'query\[TXT\] sel._domainkey.test.example from' "$work/dnsmasq.log" || true; }
before=$(key_queries)
report=$(ip netns exec "$ns" "$tool" inspect --format json --verify-dkim "$work/nul.eml")
expect "a NUL in the selector never fetches another domain's key" \
"not pass, $before" \
"$(printf '%s' "$report" | python3 -c '
import json, sys
a = json.load(sys.stdin)["analysis"]["authentication"]
print("pass" if a["dkim"][0]["result"] == "pass" else "not pass", end="")'), $(key_queries)"

# Names the resolver refuses never reach the server.
if grep -q -e 'a b.test.example' -e 'test\\.example' "$work/dnsmasq.log"; then
    echo "FAIL: a refused name was sent to the server"
    failures=$((failures + 1))
else
    echo "ok: refused names were not sent"
fi

if [[ $failures -ne 0 ]]; then
    echo "$failures check(s) failed; dnsmasq log:"
    cat "$work/dnsmasq.stderr" "$work/dnsmasq.log"
    exit 1
fi
