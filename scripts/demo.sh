#!/usr/bin/env bash
# A short tour of zylldap against a throwaway slapd on loopback: installs what
# is missing, builds, starts a private server with the sample tree, searches,
# binds, compares, asks who it is, searches over StartTLS, adds, modifies and
# deletes an entry, and stops the server again.
# Exits non-zero as soon as a step does not give the expected result.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
tpl=$root/tests/integration/slapd/basic

if [ -t 1 ]; then bold=$'\033[1m' plain=$'\033[0m'; else bold= plain=; fi
say() { printf '\n%s==> %s%s\n' "$bold" "$*" "$plain"; }

# Shows a command the way one would type it.
show() {
  local out=$1 a
  shift
  for a in "$@"; do
    if [[ $a =~ ^[A-Za-z0-9_./:=,@+-]+$ ]]; then out+=" $a"; else out+=" '${a//\'/\'\\\'\'}'"; fi
  done
  printf '$ %s\n' "$out"
}

say "Installing missing packages (scripts/deps.sh)"
scripts/deps.sh

say "Building zylldap into build/"
cmake -S . -B build -G Ninja >/dev/null
ninja -C build zylldap
zylldap=$root/build/tools/zylldap/zylldap
# The tour gives every setting on the command line: this machine's
# ldap.conf and ~/.ldaprc (which zylldap reads, as ldap-utils do) stay out.
export LDAPNOINIT=1

tool() {
  for d in /usr/sbin /usr/bin /sbin; do
    if [ -x "$d/$1" ]; then echo "$d/$1"; return; fi
  done
  echo "$1"
}
slapd_bin=$(tool slapd)
slaptest_bin=$(tool slaptest)
slapadd_bin=$(tool slapadd)

work=$(mktemp -d /tmp/zyldemoXXXXXX)
slapd_pid=
stop_slapd() {
  if [ -n "$slapd_pid" ]; then
    kill -TERM "$slapd_pid" 2>/dev/null || true
    for _ in $(seq 100); do
      kill -0 "$slapd_pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$slapd_pid" 2>/dev/null || true
    wait "$slapd_pid" 2>/dev/null || true
    slapd_pid=
  fi
}
cleanup() {
  stop_slapd
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

port_in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# A throwaway CA and a server certificate for 127.0.0.1, made with openssl
# for this run only; slapd offers StartTLS with them.
make_certificates() {
  local pki=$work/pki
  mkdir -p "$pki"
  (
    cd "$pki"
    openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 2 -keyout ca.key -out ca.pem \
      -subj "/O=zylldap demo/CN=demo CA" -addext "basicConstraints=critical,CA:TRUE" \
      -addext "keyUsage=critical,keyCertSign,cRLSign"
    openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj "/O=zylldap demo/CN=localhost"
    printf '%s\n' "basicConstraints=CA:FALSE" "keyUsage=critical,digitalSignature,keyEncipherment" \
      "extendedKeyUsage=serverAuth" "subjectAltName=DNS:localhost,IP:127.0.0.1" >server.ext
    openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -sha256 \
      -extfile server.ext -out server.pem
    chmod 600 ca.key server.key
  ) >"$work/pki.log" 2>&1
}

render() {
  sed -e "s|@DIR@|$work|g" -e "s|@TPL@|$tpl|g" -e "s|@PORT@|$port|g" -e "s|@NOW@|$now|g" "$1"
}

# Sets up the database in $work and starts slapd on $port; false when it
# does not come up (the port may have been taken meanwhile).
start_slapd() {
  rm -rf "$work/db" && mkdir -p "$work/db"
  now=$(date -u +%Y%m%d%H%M%SZ)
  {
    printf 'TLSCACertificateFile %s\nTLSCertificateFile %s\nTLSCertificateKeyFile %s\n' \
      "$work/pki/ca.pem" "$work/pki/server.pem" "$work/pki/server.key"
    render "$tpl/slapd.conf.in"
  } >"$work/slapd.conf"
  "$slaptest_bin" -Q -u -f "$work/slapd.conf" >"$work/setup.log" 2>&1
  for f in "$tpl"/data*.ldif "$tpl"/data*.ldif.in; do
    [ -e "$f" ] || continue
    out=$work/$(basename "$f")
    render "$f" >"$out"
    suffix=$(sed -n 's/^dn: //p' "$out" | head -n 1)
    "$slapadd_bin" -q -f "$work/slapd.conf" -b "$suffix" -l "$out" >>"$work/setup.log" 2>&1
  done
  "$slapd_bin" -d none -f "$work/slapd.conf" -h "ldap://127.0.0.1:$port/" </dev/null >/dev/null 2>"$work/slapd.log" &
  slapd_pid=$!
  for _ in $(seq 100); do  # up to 10 s
    kill -0 "$slapd_pid" 2>/dev/null || return 1
    # slapd listens once its database is open.
    port_in_use "$port" && return 0
    sleep 0.1
  done
  return 1
}

say "Starting a throwaway slapd on loopback (data in $work)"
make_certificates
started=
for _ in 1 2 3 4 5; do
  port=$((20000 + RANDOM % 40000))
  port_in_use "$port" && continue
  if start_slapd; then started=1; break; fi
  stop_slapd
done
if [ -z "$started" ]; then
  echo "slapd did not start:" >&2
  cat "$work/setup.log" "$work/slapd.log" >&2 2>/dev/null || true
  exit 1
fi
url=ldap://127.0.0.1:$port
echo "slapd (pid $slapd_pid) answers at $url"

# The administrator's password lives in a file only its owner can read;
# -y keeps it out of the process list (unlike -w).
pwfile=$work/admin.pw
(umask 077 && printf 'secret\n' >"$pwfile")
admin=(-D "cn=admin,dc=example,dc=com" -y "$pwfile")

# step EXPECTED_STATUS DESCRIPTION -- zylldap arguments...
step() {
  local want=$1 what=$2
  shift 3
  say "$what"
  show zylldap "$@"
  local rc=0
  "$zylldap" "$@" || rc=$?
  if [ "$rc" -ne "$want" ]; then
    echo "FAILED: zylldap exited with $rc, expected $want" >&2
    exit 1
  fi
}

new_dn="uid=dora,ou=people,dc=example,dc=com"
photo=$(base64 -w 0 <"$tpl/photo.bin")
cat >"$work/add.ldif" <<EOF
# A new person with a binary photo, written as base64.
dn: $new_dn
objectClass: inetOrgPerson
uid: dora
cn: Dora Demo
sn: Demo
mail: dora@example.com
jpegPhoto:: $photo
EOF
cat >"$work/modify.ldif" <<EOF
dn: $new_dn
changetype: modify
replace: mail
mail: dora.demo@example.com
-
add: description
description: Added by the zylldap demo
-
add: telephoneNumber
telephoneNumber: +1 555 0199
EOF

step 0 "Anonymous search: everyone under ou=people, names and mail only" -- \
  search -H "$url" -b "ou=people,dc=example,dc=com" -s one "(objectClass=inetOrgPerson)" cn mail
step 0 "Bind as cn=admin,dc=example,dc=com, password read from a file with -y; alice's whole entry" -- \
  search -H "$url" "${admin[@]}" -b "uid=alice,ou=people,dc=example,dc=com" -s base
step 6 "Compare: does alice's entry hold cn=Alice Adams? TRUE, and the exit status is 6" -- \
  compare -H "$url" "uid=alice,ou=people,dc=example,dc=com" "cn:Alice Adams"
step 0 "Who am I? The identity the server gives the administrator's connection" -- \
  whoami -H "$url" "${admin[@]}"
step 0 "Search over StartTLS (-ZZ: required); the server's certificate is checked against the demo's CA" -- \
  search -ZZ --cacert "$work/pki/ca.pem" -H "$url" "${admin[@]}" -b "uid=alice,ou=people,dc=example,dc=com" -s base "(objectClass=*)" cn mail
say "The LDIF to add ($work/add.ldif):"
sed 's/^\(jpegPhoto:: .\{40\}\).*/\1.../' "$work/add.ldif"
step 0 "Add the new entry from that LDIF" -- \
  add -H "$url" "${admin[@]}" -f "$work/add.ldif"
say "The change record ($work/modify.ldif):"
cat "$work/modify.ldif"
step 0 "Modify the entry: replace mail, add a description and a phone number" -- \
  modify -H "$url" "${admin[@]}" -f "$work/modify.ldif"
step 0 "Search again: the new values, and the photo as folded base64" -- \
  search -H "$url" -b "$new_dn" -s base "(objectClass=*)" cn mail description telephoneNumber jpegPhoto
step 0 "Delete the entry" -- \
  delete -H "$url" "${admin[@]}" "$new_dn"
step 32 "Search for it once more: it is gone, and the exit status is 32 (no such object)" -- \
  search -H "$url" -b "$new_dn" -s base

say "The same directory from Python: the zylldap package (python/), installed into a throwaway venv"
venv=$work/venv
/usr/bin/python3 -m venv --system-site-packages "$venv"
show pip install --no-build-isolation ./python
"$venv/bin/pip" install -q --no-index --no-build-isolation "$root/python"
cat >"$work/search.py" <<EOF
import zylldap
with zylldap.connect("$url", timeout=10) as conn:
    conn.bind("cn=admin,dc=example,dc=com", open("$pwfile").read().strip())
    for entry in conn.search("ou=people,dc=example,dc=com", "(objectClass=inetOrgPerson)", attrs=["cn", "mail"]):
        print(entry.dn, entry.text.get("cn"), entry.text.get("mail"))
EOF
cat "$work/search.py"
(cd "$work" && "$venv/bin/python" search.py)

say "Stopping slapd"
stop_slapd
echo "demo finished: every step gave the expected result"
