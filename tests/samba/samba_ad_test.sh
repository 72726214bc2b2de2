#!/usr/bin/env bash
# An Active Directory domain controller (Samba) on loopback, inside private
# network, mount and UTS namespaces held by one process: the machine's own
# files and network stay untouched.  The provisioned domain is cached under
# CACHE_DIR and restored for each run.  Checks, with the built zylldap:
#   - the domain is located through the DC's own DNS (ldap:///DC=samdom,DC=test);
#   - a GSSAPI bind with the Kerberos ticket of a domain user, then a search;
#   - searches through an integrity (signing) and a confidentiality (sealing)
#     layer, which Samba demands by default; asking for a stronger layer
#     than any offered fails the bind with a message that says so;
#   - a paged search of the whole domain through the sealing layer: each of
#     the 1,200 provisioned users exactly once over three pages, the
#     partitions' continuation references printed and not chased; chased,
#     those that cannot be followed are named;
#   - LDAPS with Samba's own CA: a simple bind as the Administrator, and a
#     certificate that does not name the host asked for is refused.
# Usage: samba_ad_test.sh ZYLLDAP CACHE_DIR GSSAPI_PLUGIN.  Exit 77: cannot run here.
set -euo pipefail
zylldap=$1
cache_dir=$2
gssapi_plugin=$3
[ "$(id -u)" -eq 0 ] || { echo "needs root for namespaces"; exit 77; }
[ -x "$zylldap" ] && [ -f "$gssapi_plugin" ] || { echo "zylldap or the GSSAPI plugin not built"; exit 77; }
command -v samba >/dev/null && command -v samba-tool >/dev/null && command -v kinit >/dev/null ||
  { echo "samba, samba-tool or kinit missing"; exit 77; }

unset KRB5_CONFIG KRB5_KTNAME KRB5_CLIENT_KTNAME KRB5RCACHEDIR QUARNLDAP_CONF LDAP_DEBUG
state=$(mktemp -d /tmp/zyl_samba_XXXXXX)
holder=
samba_pid=
in_ns() { nsenter -t "$holder" -n -m -u -- "$@"; }
cleanup() {
  set +e
  if [ -n "$holder" ]; then
    [ -n "$samba_pid" ] && kill "$samba_pid" 2>/dev/null
    sleep 0.5
    # Whatever still runs in the namespace, each by its own PID.
    ns=$(readlink "/proc/$holder/ns/net")
    for p in /proc/[0-9]*; do
      pid=${p#/proc/}
      [ "$pid" = "$holder" ] && continue
      [ "$(readlink "$p/ns/net" 2>/dev/null)" = "$ns" ] && kill -9 "$pid" 2>/dev/null
    done
    kill "$holder" 2>/dev/null
  fi
  rm -rf "$state"
}
trap cleanup EXIT

mkdir -p "$state"/{etc-samba,lib,cache,run,log}
printf 'nameserver 127.0.0.11\nsearch samdom.test\n' >"$state/resolv.conf"
printf '127.0.0.1 localhost\n127.0.0.11 dc1.samdom.test dc1\n' >"$state/hosts"
cat >"$state/krb5.conf" <<KRB
[libdefaults]
    default_realm = SAMDOM.TEST
    dns_lookup_kdc = false
    dns_lookup_realm = false
    rdns = false
[realms]
    SAMDOM.TEST = {
        kdc = 127.0.0.11
    }
KRB

setsid unshare -n -m -u --propagation private sh -c 'exec sleep 600' </dev/null >/dev/null 2>&1 &
unshare_pid=$!
# The holder is the sleep that unshare became.
for _ in $(seq 50); do
  holder=$(pgrep -P "$unshare_pid" -x sleep || true)
  [ -z "$holder" ] && [ "$(readlink /proc/$unshare_pid/exe 2>/dev/null)" = "$(command -v sleep)" ] && holder=$unshare_pid
  [ -n "$holder" ] && break
  sleep 0.1
done
[ -n "$holder" ] || { echo "no namespace holder"; exit 1; }

in_ns sh -e -c "
  ip link set lo up
  ip addr add 127.0.0.11/8 dev lo
  hostname dc1
  mount --bind '$state/etc-samba' /etc/samba
  mount --bind '$state/lib' /var/lib/samba
  mount --bind '$state/cache' /var/cache/samba
  mount --bind '$state/run' /run/samba
  mount --bind '$state/log' /var/log/samba
  mount --bind '$state/krb5.conf' /etc/krb5.conf
  mount --bind '$state/resolv.conf' /etc/resolv.conf
  mount --bind '$state/hosts' /etc/hosts
"

admin_pass='Adm1n-Pass-for-tests'
(umask 077 && printf '%s' "$admin_pass" >"$state/admin.pw")
ca="$state/lib/private/tls/ca.pem"
bulk_users=1200
tarball="$cache_dir/samba-ad-samdom-users.tar"
provision=0
if [ -f "$tarball" ]; then
  tar -C "$state" -xf "$tarball"
else
  in_ns samba-tool domain provision --realm=SAMDOM.TEST --domain=SAMDOM --server-role=dc \
    --dns-backend=SAMBA_INTERNAL --use-rfc2307 --host-name=dc1 --host-ip=127.0.0.11 \
    --adminpass="$admin_pass" --option="interfaces=lo" --option="bind interfaces only=yes" \
    >"$state/provision.log" 2>&1 || { tail -20 "$state/provision.log"; exit 1; }
  sed -i '/dns forwarder/d' "$state/etc-samba/smb.conf"
  provision=1
fi

start_samba() {
  # nsenter execs samba (no fork without a PID namespace): $! is samba.
  nsenter -t "$holder" -n -m -u -- samba -F --debug-stdout -d 1 >>"$state/samba.out" 2>&1 &
  samba_pid=$!
  for _ in $(seq 600); do
    if in_ns ldapsearch -x -H ldap://127.0.0.11 -s base -b "" namingContexts >/dev/null 2>&1 &&
       in_ns getent ahostsv4 samdom.test >/dev/null 2>&1; then
      return 0
    fi
    kill -0 "$samba_pid" 2>/dev/null || break
    sleep 0.2
  done
  echo "samba not ready"
  tail -30 "$state/samba.out"
  exit 1
}
stop_samba() {
  kill "$samba_pid"
  wait "$samba_pid" 2>/dev/null || true
  samba_pid=
  # Its children leave with it; wait until the LDAP port is free again.
  for _ in $(seq 100); do
    in_ns ldapsearch -x -H ldap://127.0.0.11 -s base -b "" >/dev/null 2>&1 || return 0
    sleep 0.1
  done
}
start_samba

if [ "$provision" = 1 ]; then
  # Test data, cached with the domain: alice, and more users than one
  # page of Samba's default MaxPageSize (1,000), added in one LDAPS session.
  in_ns samba-tool user create alice 'Al1ce-Pass-for-tests' >/dev/null
  for i in $(seq -w 1 "$bulk_users"); do
    printf 'dn: CN=bulk%s,CN=Users,DC=samdom,DC=test\nobjectClass: user\nsAMAccountName: bulk%s\n\n' "$i" "$i"
  done >"$state/bulk.ldif"
  LDAPTLS_CACERT=$ca in_ns ldapadd -c -x -H ldaps://dc1.samdom.test -D Administrator@samdom.test \
    -y "$state/admin.pw" -f "$state/bulk.ldif" >"$state/bulk.log" 2>&1 || { tail -20 "$state/bulk.log"; exit 1; }
  stop_samba
  mkdir -p "$cache_dir"
  tar -C "$state" --warning=no-file-ignored -cf "$tarball" etc-samba lib cache
  start_samba
fi
export KRB5CCNAME="FILE:$state/ccache"
echo 'Al1ce-Pass-for-tests' | in_ns kinit alice >/dev/null

printf 'plugin sasl GSSAPI %s\n' "$gssapi_plugin" >"$state/quarnldap.conf"
export QUARNLDAP_CONF=$state

fail=0
check() {  # name, wanted status, wanted text, command...
  local name=$1 want=$2 text=$3
  shift 3
  local out status=0
  out=$("$@" 2>&1) || status=$?
  if [ "$status" != "$want" ] || [[ "$out" != *"$text"* ]]; then
    echo "FAIL $name: status $status (want $want)"
    echo "$out" | head -20
    fail=1
  else
    echo "ok   $name"
  fi
}

# Samba's default: SASL binds in clear only with signing or sealing.
check "a server that demands signing or sealing" 8 "Strong authentication required" \
  in_ns "$zylldap" search -H ldap:///DC=samdom,DC=test -Y GSSAPI -b DC=samdom,DC=test '(sAMAccountName=alice)' dn
check "signing" 0 "CN=alice,CN=Users,DC=samdom,DC=test" \
  in_ns "$zylldap" search -H ldap:///DC=samdom,DC=test -Y GSSAPI -O minssf=1,maxssf=1 -b CN=Users,DC=samdom,DC=test \
  '(sAMAccountName=alice)' dn
check "sealing" 0 "CN=alice,CN=Users,DC=samdom,DC=test" \
  in_ns "$zylldap" search -H ldap:///DC=samdom,DC=test -Y GSSAPI -O minssf=56 -b CN=Users,DC=samdom,DC=test \
  '(sAMAccountName=alice)' dn

# The whole domain, 500 entries a page, sealed: every user once, in more
# than two pages (one final result each: the responses that are neither
# entries nor references), and the other partitions as continuation
# references, not chased.
in_ns "$zylldap" search -L -H ldap:///DC=samdom,DC=test -Y GSSAPI -O minssf=56 -b DC=samdom,DC=test -E pr=500 \
  '(objectClass=user)' sAMAccountName >"$state/paged.out" 2>&1 && status=0 || status=$?
bulk_seen=$(grep -c '^sAMAccountName: bulk' "$state/paged.out" || true)
bulk_distinct=$(grep '^sAMAccountName: bulk' "$state/paged.out" | sort -u | wc -l || true)
count_of() { local n; n=$(sed -n "s/^# $1: //p" "$state/paged.out"); echo "${n:-0}"; }
pages=$(($(count_of numResponses) - $(count_of numEntries) - $(count_of numReferences)))
if [ "$status" = 0 ] && [ "$bulk_seen" = "$bulk_users" ] && [ "$bulk_distinct" = "$bulk_users" ] && [ "$pages" -ge 3 ] &&
   grep -q '^sAMAccountName: alice$' "$state/paged.out" &&
   grep -q '^# refldap://samdom.test/DC=ForestDnsZones,DC=samdom,DC=test' "$state/paged.out" &&
   grep -q '^# refldap://samdom.test/CN=Configuration,DC=samdom,DC=test' "$state/paged.out"; then
  echo "ok   paged search of the whole domain"
else
  echo "FAIL paged search of the whole domain: status $status, $bulk_seen users ($bulk_distinct distinct), $pages pages"
  grep -v '^sAMAccountName\|^dn:\|^$\|^# [^rns]' "$state/paged.out" | head -30
  fail=1
fi

# Chased: the partitions refuse the anonymous follow-up a SASL bind leaves
# (nothing to rebind with), and the referred host, the domain's name, is not
# the one Samba's certificate carries; either way each reference not
# followed is named and the domain's own entries are still the result.
check "chasing after a GSSAPI bind" 0 "referral not followed: ldap://samdom.test/CN=Configuration,DC=samdom,DC=test" \
  in_ns "$zylldap" search -H ldap:///DC=samdom,DC=test -Y GSSAPI -O minssf=56 -C -b DC=samdom,DC=test \
  '(sAMAccountName=alice)' dn
check "chasing over LDAPS with the bind's credentials" 0 \
  "referral not followed: ldaps://samdom.test/DC=DomainDnsZones,DC=samdom,DC=test" \
  in_ns "$zylldap" search -H ldaps://dc1.samdom.test --cacert "$ca" -D Administrator@samdom.test \
  -y "$state/admin.pw" -C --rebind-creds -b DC=samdom,DC=test '(sAMAccountName=alice)' dn

check "LDAPS with Samba's CA, simple bind" 0 "CN=alice,CN=Users,DC=samdom,DC=test" \
  in_ns "$zylldap" search -H ldaps://dc1.samdom.test --cacert "$ca" -D Administrator@samdom.test \
  -y "$state/admin.pw" -b CN=Users,DC=samdom,DC=test '(sAMAccountName=alice)' dn
check "LDAPS to a name the certificate does not carry" 116 "mismatch" \
  in_ns "$zylldap" search -H ldaps://samdom.test --cacert "$ca" -D Administrator@samdom.test \
  -y "$state/admin.pw" -b CN=Users,DC=samdom,DC=test '(sAMAccountName=alice)' dn

# Without that demand: located through the domain's own DNS, bound with
# the user's ticket, searched.
stop_samba
sed -i '/\[global\]/a\	ldap server require strong auth = no' "$state/etc-samba/smb.conf"
start_samba
# (Under CN=Users: the domain root also returns references to partitions
# that refuse anonymous follow-ups.)
check "located through the domain's DNS, GSSAPI bind and search" 0 "CN=alice,CN=Users,DC=samdom,DC=test" \
  in_ns "$zylldap" search -H ldap:///DC=samdom,DC=test -Y GSSAPI -b CN=Users,DC=samdom,DC=test \
  '(sAMAccountName=alice)' dn
check "a layer stronger than any offered" 86 "no security layer the server offers" \
  in_ns "$zylldap" search -H ldap:///DC=samdom,DC=test -Y GSSAPI -O minssf=300 -b DC=samdom,DC=test '(cn=x)' dn
exit $fail
