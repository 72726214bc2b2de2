import time

import pytest

import zylldap
from conftest import ADMIN, ADMIN_PW, BASE

PEOPLE = f"ou=people,{BASE}"


def test_search_entries_and_case_insensitive_attributes(server):
    with zylldap.connect(server.url, timeout=10) as conn:
        entries = list(conn.search(PEOPLE, "(uid=alice)", attrs=["cn", "SN", "objectClass"]))
    assert [e.dn for e in entries] == [f"uid=alice,{PEOPLE}"]
    e = entries[0]
    assert e.attrs["CN"] == [b"Alice Adams"] and e["cn"] == [b"Alice Adams"]
    assert e.text["sn"] == ["Adams"] and e.first("Sn") == "Adams"
    assert "objectclass" in e and "mail" not in e
    assert {n.lower() for n in e.attrs} == {"cn", "sn", "objectclass"}
    with zylldap.connect(server.url, timeout=10) as conn:
        names_only = conn.search(PEOPLE, "(uid=alice)", attrs=["cn", "sn"], attrs_only=True).all()[0]
        no_attrs = conn.search(PEOPLE, "(uid=alice)", attrs=["1.1"]).all()[0]
    assert dict(names_only.attrs) == {"cn": [], "sn": []} and len(no_attrs.attrs) == 0


@pytest.mark.parametrize("scope,count", [("base", 1), ("one", 3), ("sub", 4)])
def test_scopes(server, scope, count):
    with zylldap.connect(server.url, timeout=10) as conn:
        assert len(conn.search(PEOPLE, scope=scope).all()) == count


def test_bind_whoami_and_bad_credentials(server):
    with zylldap.connect(server.url, timeout=10) as conn:
        assert conn.whoami() == ""
        conn.bind(ADMIN, ADMIN_PW)
        assert conn.whoami() == f"dn:{ADMIN}"
        with pytest.raises(zylldap.InvalidCredentials) as err:
            conn.bind(ADMIN, "wrong")
        assert err.value.code == 49 and isinstance(err.value, zylldap.ServerError)


def test_update_cycle(admin):
    dn = f"uid=dora,{PEOPLE}"
    admin.add(dn, {"objectClass": ["inetOrgPerson"], "uid": "dora", "cn": "Dora Demo", "sn": "Demo",
                   "jpegPhoto": bytes(range(256))})
    try:
        with pytest.raises(zylldap.AlreadyExists):
            admin.add(dn, {"objectClass": "inetOrgPerson", "uid": "dora", "cn": "x", "sn": "y"})
        admin.modify(dn, [("replace", "mail", ["dora@example.com"]), ("add", "description", ["one", "two"]),
                          ("delete", "description", ["one"])])
        e = admin.search(dn, scope="base").all()[0]
        assert e.text["mail"] == ["dora@example.com"] and e.text["description"] == ["two"]
        assert e["jpegphoto"] == [bytes(range(256))]
        assert admin.compare(dn, "mail", "dora@example.com") is True
        assert admin.compare(dn, "mail", "nobody@example.com") is False
        with pytest.raises(zylldap.NoSuchAttribute):
            admin.modify(dn, [("delete", "telephoneNumber", None)])
        admin.rename(dn, "uid=dora2", delete_old_rdn=True)
        dn2 = f"uid=dora2,{PEOPLE}"
        assert admin.search(dn2, scope="base", attrs=["uid"]).all()[0].text["uid"] == ["dora2"]
        admin.rename(dn2, "uid=dora", new_superior=BASE)
        dn = f"uid=dora,{BASE}"
        assert admin.compare(dn, "uid", "dora")
    finally:
        admin.delete(dn)
    with pytest.raises(zylldap.NoSuchObject):
        admin.delete(dn)


def test_errors_carry_matched_dn_and_diagnostic(admin):
    with pytest.raises(zylldap.NoSuchObject) as err:
        admin.search(f"uid=nobody,ou=nowhere,{BASE}", scope="base").all()
    assert err.value.matched.lower() == BASE
    with pytest.raises(zylldap.ObjectClassViolation) as err:
        admin.add(f"cn=bad,{BASE}", {"objectClass": "person", "cn": "bad"})  # person needs sn
    assert err.value.diagnostic
    with pytest.raises(zylldap.FilterError):
        admin.search(BASE, "(cn=unclosed").all()
    with pytest.raises(zylldap.InvalidDNSyntax):
        admin.search("not a dn", scope="base").all()


def test_size_limit_raises_after_the_entries_that_came(server):
    with zylldap.connect(server.url, timeout=10) as conn:
        s = conn.search(BASE, "(objectClass=*)", size_limit=2)
        got = []
        with pytest.raises(zylldap.SizeLimitExceeded):
            for e in s:
                got.append(e)
        assert len(got) == 2 and s.result.code == 4


def test_server_down_and_closed_connection(server):
    conn = zylldap.connect(f"ldap://127.0.0.1:{server.tls_port}", timeout=5)  # nothing listens there
    with pytest.raises(zylldap.ServerDown):
        conn.search(BASE, scope="base").all()
    conn.close()
    with zylldap.connect(server.url) as conn:
        pass
    assert conn.closed
    with pytest.raises(zylldap.ServerDown):
        conn.whoami()


def test_passwd_set_and_generated(admin, server):
    user = f"uid=carol,{PEOPLE}"
    admin.passwd(user, new="carolpw2")
    with zylldap.connect(server.url, timeout=10) as c:
        c.bind(user, "carolpw2")
    generated = admin.passwd(user)  # the server chooses one
    assert generated
    with zylldap.connect(server.url, timeout=10) as c:
        c.bind(user, generated)
    admin.passwd(user, new="carolpw")


def test_extended_unknown_operation(admin):
    with pytest.raises(zylldap.ProtocolError):
        admin.extended("1.3.6.1.4.1.99999.1", b"x")


@pytest.mark.parametrize("key,reverse", [("sn:caseIgnoreOrderingMatch", False), ("-sn:caseIgnoreOrderingMatch", True), (("sn", "caseIgnoreOrderingMatch", True), True)])
def test_server_side_sort(controls_server, key, reverse):
    with zylldap.connect(controls_server.url, timeout=10) as conn:
        s = conn.search(BASE, "(sn=*)", attrs=["sn"], sort=[key])
        names = [e.text["sn"][0].lower() for e in s]
    assert len(names) > 2 and names == sorted(names, reverse=reverse)
    sort_response = [c for c in s.result.controls if c.oid == zylldap.controls.SORT_RESPONSE]
    assert sort_response and conn is not None


def test_raw_controls(admin):
    # An unknown critical control is refused; a non-critical one is ignored.
    with pytest.raises(zylldap.UnavailableCriticalExtension):
        admin.search(PEOPLE, controls=[zylldap.Control("1.3.6.1.4.1.99999.2", None, True)]).all()
    assert len(admin.search(PEOPLE, controls=[zylldap.Control("1.3.6.1.4.1.99999.2")]).all()) == 4


def test_paged_search_gets_every_entry(admin):
    s = admin.search(BASE, page_size=2)
    dns = [e.dn for e in s]
    assert len(dns) == len(set(dns)) == 6 and s.result.code == 0


def test_sasl_plain_and_external(server):
    # PLAIN over the local socket; slapd refuses it in clear over TCP.
    with zylldap.connect(server.socket, timeout=10) as conn:
        conn.sasl_bind("PLAIN", authcid="alice", password="alicepw")
        assert conn.whoami() == f"dn:uid=alice,{PEOPLE}"
        conn.sasl_bind("PLAIN", authcid="alice", password="alicepw", authzid=f"dn:uid=bob,{PEOPLE}")
        assert conn.whoami() == f"dn:uid=bob,{PEOPLE}"
        with pytest.raises(zylldap.InvalidCredentials):
            conn.sasl_bind("PLAIN", authcid="alice", password="wrong")
    with zylldap.connect(server.url, timeout=10) as conn:
        with pytest.raises(zylldap.InappropriateAuthentication):
            conn.sasl_bind("PLAIN", authcid="alice", password="alicepw")
        with pytest.raises(zylldap.AuthMethodNotSupported):
            conn.sasl_bind("NO-SUCH-MECH", credentials=b"x")
    with zylldap.connect(server.socket, timeout=10) as conn:
        conn.sasl_bind("EXTERNAL")
        assert conn.whoami() == f"dn:cn=peer,{BASE}"
        assert conn.search(f"cn=secret,{BASE}", scope="base").all()[0].text["cn"] == ["secret"]


def test_dn_and_filter_helpers():
    assert zylldap.dn.parse(r"cn=Smith\, J+uid=js,dc=example,dc=com") == [
        [("cn", "Smith, J"), ("uid", "js")], [("dc", "example")], [("dc", "com")]]
    for bad in ("cn", "cn=a,,dc=b", "cn=a\\zz"):
        with pytest.raises(ValueError):
            zylldap.dn.parse(bad)
    for value in (" lead", "trail ", "#hash", 'a,b+c"d\\e<f>g;h=i', "naïve", "nul\0byte"):
        text = f"cn={zylldap.dn.escape(value)},dc=x"
        assert zylldap.dn.parse(text)[0] == [("cn", value)], text
    assert zylldap.filter.escape("a*(b)\\\0") == "a\\2a\\28b\\29\\5c\\00"
    assert zylldap.filter.escape(b"\xff\x01") == "\\ff\x01"


def test_filter_escape_finds_the_literal_value(admin):
    dn = f"cn=star*(x),{BASE}"
    admin.add(dn.replace("*", "\\2a").replace("(", "\\28").replace(")", "\\29"),
              {"objectClass": "person", "cn": "star*(x)", "sn": "s"})
    try:
        found = admin.search(BASE, f"(cn={zylldap.filter.escape('star*(x)')})").all()
        assert [e.text["cn"] for e in found] == [["star*(x)"]]
    finally:
        admin.delete(f"cn={zylldap.dn.escape('star*(x)')},{BASE}")


def test_error_hierarchy():
    for code, cls in [(3, zylldap.TimeLimitExceeded), (32, zylldap.NoSuchObject), (81, zylldap.ServerDown),
                      (85, zylldap.Timeout), (116, zylldap.TLSHandshakeFailed), (10, zylldap.Referral)]:
        assert zylldap.error_class(code) is cls and issubclass(cls, zylldap.LDAPError)
    assert issubclass(zylldap.error_class(4000), zylldap.ClientError)
    assert issubclass(zylldap.error_class(79), zylldap.ServerError)


def test_references_and_referrals(bulk_server):
    refs = f"ou=refs,{BASE}"
    with zylldap.connect(bulk_server.url, timeout=10) as conn:
        s = conn.search(refs)
        assert [e.dn for e in s] == [refs]
        assert s.references and s.references[0].startswith("ldap://127.0.0.1:9/")
        with pytest.raises(zylldap.Referral) as err:
            conn.search(f"cn=x,ou=elsewhere,{refs}", scope="base").all()
        assert err.value.referrals and err.value.referrals[0].startswith("ldap://127.0.0.1:9/")


def test_silent_server_times_out(silent_url):
    with zylldap.connect(silent_url, timeout=0.5) as conn:
        start = time.monotonic()
        with pytest.raises(zylldap.Timeout):
            conn.search(BASE, scope="base").all()
        with pytest.raises(zylldap.Timeout):
            conn.compare(BASE, "dc", "example")
        with pytest.raises(zylldap.Timeout):
            conn.bind(ADMIN, ADMIN_PW)
        assert time.monotonic() - start < 10


def test_server_limits(limits_server):
    # Time limit 1 s and size limit 5 for users; the entry below is answered
    # with timeLimitExceeded by the server's retcode overlay.
    with zylldap.connect(limits_server.url, timeout=30) as conn:
        with pytest.raises(zylldap.TimeLimitExceeded) as err:
            conn.search("cn=timelimit,ou=codes,dc=slow,dc=com", scope="base").all()
        assert err.value.diagnostic == "time limit exceeded"
        with pytest.raises(zylldap.SizeLimitExceeded):
            conn.search(BASE).all()


def test_attributes_mapping():
    a = zylldap.Attributes([("cn", [b"x"]), ("objectClass", [b"top"]), ("CN", [b"y"])])
    assert dict(a) == {"cn": [b"x", b"y"], "objectClass": [b"top"]}  # same name in another case merged
    assert a["OBJECTCLASS"] == a.get("objectclass") == [b"top"] and "Cn" in a and "sn" not in a
    a["ObjectClass"] = [b"person"]
    assert list(a) == ["cn", "ObjectClass"] and a["objectclass"] == [b"person"]
    del a["CN"]
    assert list(a) == ["ObjectClass"] and a.get("cn") is None
    e = zylldap.Entry("cn=x", [("photo", [b"\xff\xd8"]), ("cn", ["café".encode()])])
    assert e.text["CN"] == ["café"] and e.text["photo"][0].encode("utf-8", "surrogateescape") == b"\xff\xd8"
