/*
 * Builds a small test PKI with OpenSSL: two CAs, server certificates that each differ in one
 * respect such as names, dates or signer, and client certificates packed into PEM, DER and PKCS#12
 * files. Pki::make() creates the temporary folder, generates keys, signs the certificates in
 * memory, writes them out and frees the OpenSSL objects, so users work from the paths in the
 * struct. make_token() depends on a successful make(), because it imports carol's files into a
 * SoftHSM2 token by running command line tools. The destructor removes the folder with everything
 * in it.
 */
#include "tls_pki.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

namespace tls_test {

namespace {

// The server's key is RSA (the cipher tests name RSA suites); every other
// key is a quicker P-256 key.
EVP_PKEY *new_key(bool rsa = false) { return rsa ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256"); }

// Parses value in OpenSSL's configuration syntax. The context carries both certificates because
// "hash" is computed from the subject's key and "keyid" is copied from the issuer. X509_add_ext
// stores a copy, so ext is freed here either way.
bool add_ext(X509 *cert, X509 *issuer, int nid, const char *value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr) return false;
    bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

// A certificate for `key`, signed by issuer/issuer_key (self-signed when
// issuer is null), valid from now+from_days to now+to_days.
X509 *make_cert(const char *cn, const char *san, EVP_PKEY *key, X509 *issuer, EVP_PKEY *issuer_key, bool ca,
                long from_days, long to_days, long serial) {
    X509 *cert = X509_new();
    // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    // Offsets count from the current time: -1 and 365 give a certificate valid since yesterday,
    // while -30 and -1 give one that ran out a day ago.
    X509_gmtime_adj(X509_getm_notBefore(cert), from_days * 86400);
    X509_gmtime_adj(X509_getm_notAfter(cert), to_days * 86400);
    X509_set_pubkey(cert, key);
    X509_NAME *name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("zyl tests"), -1, -1,
                               0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(cn), -1, -1, 0);
    // A self-signed certificate is its own signer, so its subject must be complete before it is
    // copied as the issuer name below.
    X509 *signer = issuer != nullptr ? issuer : cert;
    X509_set_issuer_name(cert, X509_get_subject_name(signer));
    // The subject key identifier must come before the authority one: "always" makes the latter
    // fail when the signer has no identifier, and a self-signed certificate looks for it in
    // itself. The public key has to be set by now, as "hash" digests it.
    bool ok = add_ext(cert, signer, NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE") &&
              add_ext(cert, signer, NID_subject_key_identifier, "hash") &&
              add_ext(cert, signer, NID_authority_key_identifier, "keyid:always");
    if (ca) ok = ok && add_ext(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    if (san != nullptr) ok = ok && add_ext(cert, signer, NID_subject_alt_name, san);
    // Signing comes last because the signature covers all fields and extensions. Without an issuer
    // key the certificate's own key signs. X509_sign returns the signature size, so 0 means
    // failure.
    if (!ok || X509_sign(cert, issuer_key != nullptr ? issuer_key : key, EVP_sha256()) == 0) {
        X509_free(cert);
        return nullptr;
    }
    return cert;
}

bool write_cert(const std::string &path, X509 *cert) {
    FILE *f = std::fopen(path.c_str(), "w");
    if (f == nullptr) return false;
    bool ok = PEM_write_X509(f, cert) == 1;
    std::fclose(f);
    return ok;
}

// With no cipher given the key is written unencrypted, so that servers and tools can load it
// without a passphrase.
bool write_key(const std::string &path, EVP_PKEY *key) {
    FILE *f = std::fopen(path.c_str(), "w");
    if (f == nullptr) return false;
    bool ok = PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    std::fclose(f);
    return ok;
}

bool write_der(const std::string &path, X509 *cert) {
    FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    bool ok = i2d_X509_fp(f, cert) == 1;
    std::fclose(f);
    return ok;
}

// Writes by size rather than up to a terminator, so text may contain NUL bytes.
bool write_text(const std::string &path, const std::string &text) {
    FILE *f = std::fopen(path.c_str(), "w");
    if (f == nullptr) return false;
    bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    std::fclose(f);
    return ok;
}

// A PKCS#12 file with the CA certificate (no key, no name) and labelled
// client certificates with their keys, each in its own encrypted safe.
bool write_p12(const std::string &path, X509 *ca,
               const std::vector<std::pair<std::string, std::pair<X509 *, EVP_PKEY *>>> &clients,
               const char *password) {
    // Starts null: the first PKCS12_add_safe call allocates the stack and later calls append to
    // it.
    STACK_OF(PKCS7) *safes = nullptr;
    STACK_OF(PKCS12_SAFEBAG) *ca_bags = nullptr;
    bool ok = PKCS12_add_cert(&ca_bags, ca) != nullptr &&
              PKCS12_add_safe(&safes, ca_bags, NID_aes_256_cbc, PKCS12_DEFAULT_ITER, password) == 1;
    // PKCS12_add_safe has packed the bags into the safe in encoded form, so the bags themselves
    // are still ours to free.
    sk_PKCS12_SAFEBAG_pop_free(ca_bags, PKCS12_SAFEBAG_free);
    // The local key id ties a certificate bag to its key bag. Counting from 1, alpha's pair gets 1
    // and beta's gets 2; a single byte is enough for this short list.
    unsigned char id = 1;
    for (const auto &[label, pair] : clients) {
        if (!ok) break;
        STACK_OF(PKCS12_SAFEBAG) *bags = nullptr;
        PKCS12_SAFEBAG *cb = PKCS12_add_cert(&bags, pair.first);
        // The key bag is encrypted by itself here. The -1 given to PKCS12_add_safe below adds no
        // encryption around the safe, so unlike the CA's safe, the client certificates can be read
        // without the password.
        PKCS12_SAFEBAG *kb = PKCS12_add_key(&bags, pair.second, 0, PKCS12_DEFAULT_ITER, NID_aes_256_cbc, password);
        ok = cb != nullptr && kb != nullptr && PKCS12_add_friendlyname(cb, label.c_str(), -1) == 1 &&
             PKCS12_add_friendlyname(kb, label.c_str(), -1) == 1 && PKCS12_add_localkeyid(cb, &id, 1) == 1 &&
             PKCS12_add_localkeyid(kb, &id, 1) == 1 && PKCS12_add_safe(&safes, bags, -1, 0, nullptr) == 1;
        ++id;
        // Reached after a failed step too, since ok is only tested at the top of the next round;
        // this keeps the bags from leaking.
        sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
    }
    PKCS12 *p12 = ok ? PKCS12_add_safes(safes, 0) : nullptr;
    sk_PKCS7_pop_free(safes, PKCS7_free);
    // The MAC is keyed with the same password and covers the packed safes, so it has to be set
    // after they are all in place. Readers use it to tell a wrong password or a damaged file.
    ok = p12 != nullptr && PKCS12_set_mac(p12, password, -1, nullptr, 0, PKCS12_DEFAULT_ITER, nullptr) == 1;
    if (ok) {
        FILE *f = std::fopen(path.c_str(), "wb");
        ok = f != nullptr && i2d_PKCS12_fp(f, p12) == 1;
        if (f != nullptr) std::fclose(f);
    }
    PKCS12_free(p12);
    return ok;
}

}  // namespace

// Meant to be called once per object. On failure the folder may hold some of the files already;
// the destructor removes them.
bool Pki::make(std::string *error) {
    char tmpl[] = "/tmp/zyltlsXXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        *error = "mkdtemp";
        return false;
    }
    // Set only once the folder exists, because a non-empty dir is what tells the destructor to
    // delete it.
    dir = tmpl;
    // leaf_k is shared by all the server certificates except the RSA one, so one key file serves
    // them all and only the certificate varies between tests.
    EVP_PKEY *ca_key = new_key(), *other_key = new_key(), *server_k = new_key(true), *leaf_k = new_key();
    if (ca_key == nullptr || other_key == nullptr || server_k == nullptr || leaf_k == nullptr) {
        *error = "key generation";
        return false;
    }
    const char *names = "DNS:localhost,IP:127.0.0.1";
    X509 *ca = make_cert("zyl test CA", nullptr, ca_key, nullptr, nullptr, true, -1, 3650, 1);
    X509 *other = make_cert("zyl other CA", nullptr, other_key, nullptr, nullptr, true, -1, 3650, 2);
    X509 *server = make_cert("localhost", names, server_k, ca, ca_key, false, -1, 365, 10);
    // Same names and dates as the good server certificate, so that only the signer can make a
    // client reject it.
    X509 *untrusted = make_cert("localhost", names, leaf_k, other, other_key, false, -1, 365, 11);
    X509 *expired = make_cert("localhost", names, leaf_k, ca, ca_key, false, -30, -1, 12);
    X509 *wrongname = make_cert("other.test", "DNS:other.test", leaf_k, ca, ca_key, false, -1, 365, 13);
    X509 *wildcard = make_cert("wild", "DNS:*.example.test", leaf_k, ca, ca_key, false, -1, 365, 14);
    // The common name matches localhost but the subjectAltName does not, which shows whether a
    // client wrongly falls back to the common name.
    X509 *cn_only = make_cert("localhost", "DNS:other.test", leaf_k, ca, ca_key, false, -1, 365, 15);
    X509 *cn_ip = make_cert("localhost", "IP:127.0.0.1", leaf_k, ca, ca_key, false, -1, 365, 18);
    X509 *dns_san = make_cert("localhost", "DNS:localhost", leaf_k, ca, ca_key, false, -1, 365, 19);
    X509 *no_san = make_cert("localhost", nullptr, leaf_k, ca, ca_key, false, -1, 365, 23);
    // Null issuer and issuer key make make_cert sign with leaf_k itself.
    X509 *selfsigned = make_cert("localhost", names, leaf_k, nullptr, nullptr, false, -1, 365, 16);
    X509 *ec_server = make_cert("localhost", names, leaf_k, ca, ca_key, false, -1, 365, 17);
    EVP_PKEY *alpha_k = new_key(), *beta_k = new_key(), *carol_k = new_key();
    X509 *alpha = make_cert("alpha", nullptr, alpha_k, ca, ca_key, false, -1, 365, 20);
    X509 *beta = make_cert("beta", nullptr, beta_k, ca, ca_key, false, -1, 365, 21);
    X509 *carol = make_cert("carol", nullptr, carol_k, ca, ca_key, false, -1, 365, 22);

    ca_pem = dir + "/ca.pem";
    other_ca_pem = dir + "/other-ca.pem";
    server_cert = dir + "/server.pem";
    server_key = dir + "/server.key";
    untrusted_cert = dir + "/untrusted.pem";
    expired_cert = dir + "/expired.pem";
    wrongname_cert = dir + "/wrongname.pem";
    wildcard_cert = dir + "/wildcard.pem";
    cn_only_san_cert = dir + "/cn-only.pem";
    cn_ip_san_cert = dir + "/cn-ip.pem";
    dns_san_cert = dir + "/dns-san.pem";
    no_san_cert = dir + "/no-san.pem";
    selfsigned_cert = dir + "/selfsigned.pem";
    ec_server_cert = dir + "/ec-server.pem";
    leaf_key = dir + "/leaf.key";
    keydb_p12 = dir + "/key.p12";
    keydb_stash = dir + "/key.sth";
    garbage_file = dir + "/garbage.kdb";
    token_key_pem = dir + "/carol.key";
    token_cert_der = dir + "/carol.der";

    // The chain stops at the first failure, leaving the remaining files unwritten.
    bool ok = ca && other && server && untrusted && expired && wrongname && wildcard && cn_only && cn_ip && dns_san &&
              no_san && selfsigned && alpha && beta && carol && write_key(token_key_pem, carol_k) &&
              write_der(token_cert_der, carol) && write_cert(ca_pem, ca) && write_cert(other_ca_pem, other) &&
              write_cert(server_cert, server) && write_key(server_key, server_k) &&
              write_cert(untrusted_cert, untrusted) && write_cert(expired_cert, expired) &&
              write_cert(wrongname_cert, wrongname) && write_cert(wildcard_cert, wildcard) &&
              write_cert(cn_only_san_cert, cn_only) && write_cert(cn_ip_san_cert, cn_ip) &&
              write_cert(dns_san_cert, dns_san) && write_cert(no_san_cert, no_san) &&
              write_cert(selfsigned_cert, selfsigned) && write_cert(ec_server_cert, ec_server) &&
              write_key(leaf_key, leaf_k) &&
              write_p12(keydb_p12, ca, {{"alpha", {alpha, alpha_k}}, {"beta", {beta, beta_k}}}, kPassword) &&
              write_text(keydb_stash, std::string(kPassword) + "\n") &&
              write_text(garbage_file, std::string("\x30\x03\x02\x01", 4) + "not a key database");
    // Runs on success and failure alike; the free functions ignore null, so certificates that were
    // never made need no special case.
    for (X509 *c : {ca, other, server, untrusted, expired, wrongname, wildcard, cn_only, cn_ip, dns_san, no_san,
                    selfsigned, ec_server, alpha, beta, carol})
        X509_free(c);
    for (EVP_PKEY *k : {ca_key, other_key, server_k, leaf_k, alpha_k, beta_k, carol_k}) EVP_PKEY_free(k);
    if (!ok) *error = "certificate or file creation";
    return ok;
}

bool Pki::token_tools_available() {
    // The engine's file, without loading it: OpenSSL reports its folder as
    // ENGINESDIR: "/usr/lib/...".
    std::string dir = OpenSSL_version(OPENSSL_ENGINES_DIR);
    // For ENGINESDIR: "/usr/lib/engines-3" the quotes are at 12 and 31, so substr(13, 18) yields
    // the path between them. A lone quote gives close == open and is refused below.
    size_t open = dir.find('"'), close = dir.rfind('"');
    if (open == std::string::npos || close <= open) return false;
    const std::string engine = dir.substr(open + 1, close - open - 1) + "/pkcs11.so";
    // The cheap file checks come first, so a shell is started only when both modules are readable.
    // It exits with 0 only if both tools are on the PATH.
    return access(engine.c_str(), R_OK) == 0 && access(kTokenModule, R_OK) == 0 &&
           std::system("command -v softhsm2-util >/dev/null && command -v pkcs11-tool >/dev/null") == 0;
}

bool Pki::make_token(std::string *error) {
    if (!token_tools_available()) {
        *error = "SoftHSM2, opensc or the pkcs11 engine is not installed";
        return false;
    }
    const std::string token_dir = dir + "/token";
    const std::string conf = token_dir + "/softhsm2.conf";
    // Creates the token folder as well as its subfolder, so it must run before the configuration
    // is written there.
    std::filesystem::create_directories(token_dir + "/tokens");
    if (!write_text(conf, "directories.tokendir = " + token_dir +
                              "/tokens\nobjectstore.backend = file\n"
                              "log.level = ERROR\n")) {
        *error = "softhsm2.conf";
        return false;
    }
    // The tools started below inherit this variable. It replaces any earlier value and stays set
    // for the whole process after the return.
    setenv("SOFTHSM2_CONF", conf.c_str(), 1);
    const std::string quiet = " >/dev/null 2>&1";
    const std::string pin = kTokenPin;
    // Order matters: the token must exist before anything is imported. Key and certificate get the
    // same id 01 and label, by which PKCS#11 users pair them.
    const std::string steps[] = {
        std::string("softhsm2-util --init-token --free --label ") + kTokenLabel + " --so-pin 12345678 --pin " + pin,
        "softhsm2-util --import " + token_key_pem + " --token " + kTokenLabel + " --label carol --id 01 --pin " + pin,
        std::string("pkcs11-tool --module ") + kTokenModule + " --token-label " + kTokenLabel + " --login --pin " +
            pin + " --write-object " + token_cert_der + " --type cert --id 01 --label carol",
    };
    for (const std::string &step : steps) {
        // The redirection is added only to the command that runs, so the error message shows the
        // plain step.
        if (std::system((step + quiet).c_str()) != 0) {
            *error = "failed: " + step;
            return false;
        }
    }
    return true;
}

// An empty dir means no folder was made. The error_code overload keeps a failed removal from
// throwing out of the destructor.
Pki::~Pki() {
    if (!dir.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
}

// The static is initialised once, even with concurrent callers, and a failure is remembered too:
// later calls return null without trying again.
Pki *shared_pki() {
    static Pki *p = [] {
        auto *made = new Pki;
        std::string error;
        if (!made->make(&error)) {
            delete made;
            return static_cast<Pki *>(nullptr);
        }
        return made;
    }();
    return p;
}

}  // namespace tls_test
