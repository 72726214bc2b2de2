// Certificates and key databases made at run time for the secure-transport
// tests, in a temporary directory removed with the object.
#pragma once

#include <string>

namespace tls_test {

struct Pki {
    std::string dir;
    // PEM files.
    std::string ca_pem, other_ca_pem;
    std::string server_cert, server_key;  // CA-signed, DNS:localhost, IP:127.0.0.1
    std::string untrusted_cert;           // same names, signed by the other CA
    std::string expired_cert;             // CA-signed, validity ended
    std::string wrongname_cert;           // CA-signed, DNS:other.test only
    std::string wildcard_cert;            // CA-signed, DNS:*.example.test
    std::string cn_only_san_cert;         // CN=localhost, DNS:other.test
    std::string cn_ip_san_cert;           // CN=localhost, IP:127.0.0.1 only
    std::string dns_san_cert;             // CN=localhost, DNS:localhost only
    std::string no_san_cert;              // CN=localhost, no subjectAltName
    std::string selfsigned_cert;          // its own issuer, DNS:localhost
    std::string ec_server_cert;           // CA-signed, DNS:localhost, P-256 key (leaf_key)
    std::string leaf_key;                 // key of every leaf above but the server's
    // Key databases.
    std::string keydb_p12;     // CA + client certificates "alpha" and "beta", password kPassword
    std::string keydb_stash;   // stash file holding kPassword
    std::string garbage_file;  // neither PKCS#12 nor PEM
    // A client certificate "carol" whose key goes on a PKCS#11 token.
    std::string token_key_pem;  // PKCS#8
    std::string token_cert_der;

    static constexpr const char *kPassword = "s3cret-pw";

    // A SoftHSM2 token holding carol's key and certificate (label "carol"),
    // in its own folder (SOFTHSM2_CONF is set to it).  False when SoftHSM2,
    // opensc's pkcs11-tool or OpenSSL's pkcs11 engine is missing, or the
    // token cannot be made (why in *error).
    static constexpr const char *kTokenModule = "/usr/lib/softhsm/libsofthsm2.so";
    static constexpr const char *kTokenLabel = "zyl-test";
    static constexpr const char *kTokenPin = "zyl-pin-4711";
    bool make_token(std::string *error);
    static bool token_tools_available();

    // Builds everything; false (with a message in error) on failure.
    bool make(std::string *error);
    ~Pki();
};

// One Pki for the whole test program, made on first use and kept to the end
// (its folder stays); null when it cannot be made.
Pki *shared_pki();

}  // namespace tls_test
