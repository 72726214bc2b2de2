// libzyl8ssl: environments and secure connections over OpenSSL 3.
//
// All socket traffic goes through the caller's I/O callbacks by a BIO of our
// own; OpenSSL never sees the descriptor.  An environment holds the key
// database (trusted CAs and labelled client keys) and default settings; a
// connection copies nothing from it until its handshake, when the effective
// protocol and cipher settings are applied to its SSL object.  The
// environment also keeps the sessions its connections got from servers, so
// that a later connection to the same server under the same verification
// settings resumes instead of verifying the server's chain again.
#include <arpa/inet.h>
#include <errno.h>
#include <pthread.h>

#include <openssl/bio.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>
#include <openssl/ui.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "zyl8ssl.h"
#include "zyl_code_texts.h"

// C linkage keeps the entry point names unmangled, and default visibility keeps them exported when
// the rest of the library is built with hidden symbols.
#define ZYL_API extern "C" __attribute__((visibility("default")))

namespace {

// Both handle structs begin with one of these words, so as_env and as_conn can look at the first
// word behind an opaque handle and tell which struct it is. The magic field must therefore stay
// the first member of Env and of Conn.
constexpr unsigned kEnvMagic = 0x5a454e56u;   // "ZENV"
constexpr unsigned kConnMagic = 0x5a434f4eu;  // "ZCON"
constexpr unsigned kDeadMagic = 0x44454144u;  // "DEAD"

// Which handles an attribute belongs to.
enum Scope : unsigned { kEnv = 1, kConn = 2, kBoth = 3 };
// kBuffer attributes are set and read as bytes, kValue attributes as an int. kGetOnly ones are
// worked out from the state of the handle: zyl_attribute_set_buffer refuses them because their
// kind is not kBuffer.
enum Kind { kBuffer, kValue, kGetOnly };

// One row says which calls may touch an attribute, on which handle and with which values.
// attribute_target checks kind and scope for the getters and setters, so a new attribute needs a
// row here before its id is accepted.
struct AttrSpec {
    int id;
    Kind kind;
    unsigned scope;
    int lo, hi;          // accepted values (kValue)
    int alt_lo, alt_hi;  // a second accepted range, or lo..hi again
    bool secret;         // never read back
    // Set on environment rows only. Once zyl_environment_init has succeeded,
    // zyl_attribute_set_buffer answers ZYL_ERR_INVALID_STATE for them, because the keys have been
    // read and a new value would have no effect on them.
    bool key_database;   // fixed once the environment is initialised
};

// The order of the rows carries no meaning, since find_attr compares ids one by one. The range is
// inclusive: ZYL_PEER_PORT takes 0 to 65535, and 65536 gets the caller's invalid-value code.
// ZYL_KEYRING_LABEL is not tied to the key database, so another client key can be picked after
// initialisation and for a single connection.
constexpr AttrSpec kAttrs[] = {
    {ZYL_USER_DATA, kBuffer, kConn, 0, 0, 0, 0, false, false},
    {ZYL_KEYRING_FILE, kBuffer, kEnv, 0, 0, 0, 0, false, true},
    {ZYL_KEYRING_PW, kBuffer, kEnv, 0, 0, 0, 0, true, true},
    {ZYL_KEYRING_LABEL, kBuffer, kBoth, 0, 0, 0, 0, false, false},
    {ZYL_KEYRING_STASH_FILE, kBuffer, kEnv, 0, 0, 0, 0, false, true},
    {ZYL_V3_CIPHER_SPECS, kBuffer, kBoth, 0, 0, 0, 0, false, false},
    {ZYL_CONNECTION_CIPHER, kGetOnly, kBoth, 0, 0, 0, 0, false, false},
    {ZYL_CONNECTION_PROTOCOL, kGetOnly, kConn, 0, 0, 0, 0, false, false},
    {ZYL_HANDSHAKE_DETAIL, kGetOnly, kConn, 0, 0, 0, 0, false, false},
    {ZYL_CONNECTION_GROUP, kGetOnly, kConn, 0, 0, 0, 0, false, false},
    {ZYL_CONNECTION_HANDSHAKE, kGetOnly, kConn, 0, 0, 0, 0, false, false},
    {ZYL_CHANNEL_BINDING_END_POINT, kGetOnly, kConn, 0, 0, 0, 0, false, false},
    {ZYL_CHANNEL_BINDING_EXPORTER, kGetOnly, kConn, 0, 0, 0, 0, false, false},
    {ZYL_PKCS11_DRIVER_PATH, kBuffer, kEnv, 0, 0, 0, 0, false, true},
    {ZYL_PKCS11_TOKEN_LABEL, kBuffer, kEnv, 0, 0, 0, 0, false, true},
    {ZYL_PKCS11_TOKEN_PWD, kBuffer, kEnv, 0, 0, 0, 0, true, true},
    {ZYL_TLSV10_CIPHER_SPECS, kBuffer, kBoth, 0, 0, 0, 0, false, false},
    {227, kBuffer, kBoth, 0, 0, 0, 0, false, false},
    {228, kBuffer, kBoth, 0, 0, 0, 0, false, false},
    {229, kBuffer, kBoth, 0, 0, 0, 0, false, false},
    {236, kBuffer, kBoth, 0, 0, 0, 0, false, false},
    {ZYL_TLSV11_CIPHER_SPECS, kBuffer, kBoth, 0, 0, 0, 0, false, false},
    {238, kBuffer, kBoth, 0, 0, 0, 0, false, false},
    {240, kBuffer, kBoth, 0, 0, 0, 0, false, false},
    {241, kBuffer, kBoth, 0, 0, 0, 0, false, false},
    {ZYL_TLSV11_CIPHER_LIST, kBuffer, kBoth, 0, 0, 0, 0, false, false},
    {ZYL_TLSV12_CIPHER_LIST, kBuffer, kBoth, 0, 0, 0, 0, false, false},
    {ZYL_EXTN_SIGALG, kBuffer, kBoth, 0, 0, 0, 0, false, false},
    {ZYL_KEY_EXCHANGE_GROUPS, kBuffer, kBoth, 0, 0, 0, 0, false, false},
    {ZYL_PEER_HOSTNAME, kBuffer, kConn, 0, 0, 0, 0, false, false},
    {ZYL_PEER_PORT, kValue, kConn, 0, 65535, 0, 65535, false, false},
    {ZYL_FD, kValue, kConn, -2147483647 - 1, 2147483647, 0, 0, false, false},
    {ZYL_V3_SESSION_TIMEOUT, kValue, kEnv, 0, 2147483647, 0, 0, false, false},
    {ZYL_PROTOCOL_SSLV2, kValue, kBoth, 510, 511, 510, 511, false, false},
    {ZYL_PROTOCOL_SSLV3, kValue, kBoth, 512, 513, 512, 513, false, false},
    {ZYL_PROTOCOL_TLSV1, kValue, kBoth, 518, 519, 518, 519, false, false},
    {ZYL_FIPS_MODE_PROCESSING, kValue, kEnv, 544, 545, 544, 545, false, false},
    {ZYL_BASE_CRYPTO_LIBRARY, kValue, kEnv, 546, 547, 546, 547, false, false},
    {ZYL_PKCS11_ACCELERATOR, kValue, kEnv, 548, 553, 548, 553, false, false},
    {ZYL_FIPS_RETRY, kValue, kEnv, 572, 573, 572, 573, false, false},
    {ZYL_FIPS_SUITEB, kValue, kEnv, 574, 575, 574, 575, false, false},
    {ZYL_PROTOCOL_TLSV11, kValue, kBoth, 0, 1, 0, 1, false, false},
    {ZYL_PROTOCOL_TLSV12, kValue, kBoth, 0, 1, 0, 1, false, false},
    {ZYL_SSLV2_HELLO, kValue, kBoth, 0, 1, 0, 1, false, false},
    {ZYL_PROTOCOL_TLSV13, kValue, kBoth, 0, 1, 0, 1, false, false},
    {ZYL_SUITEB_128, kValue, kEnv, 0, 1, 0, 1, false, false},
    {ZYL_SUITEB_192, kValue, kEnv, 0, 1, 0, 1, false, false},
    {ZYL_STRICT_CBC_TLS, kValue, kEnv, 0, 1, 0, 1, false, false},
    {ZYL_STRICT_CBC_SSL, kValue, kEnv, 0, 1, 0, 1, false, false},
};

const AttrSpec *find_attr(int id) {
    for (const AttrSpec &a : kAttrs)
        if (a.id == id) return &a;
    return nullptr;
}

// Attributes whose text is a run of hexadecimal pairs, one pair per cipher suite. Their text is
// checked when it is set, and cipher_source lets them compete by order of setting, so an id
// missing here would be stored but have no influence on the ciphers.
bool is_two_char_spec_id(int id) {
    switch (id) {
    case ZYL_V3_CIPHER_SPECS:
    case ZYL_TLSV10_CIPHER_SPECS:
    case 227:
    case 228:
    case 229:
    case 236:
    case ZYL_TLSV11_CIPHER_SPECS:
    case 238: return true;
    default: return false;
    }
}

struct Buffer {
    std::string value;
    unsigned long seq;  // order of setting, to find the latest cipher list
};

// Attribute values of one handle.
struct Settings {
    // Map nodes do not move when other ids are added. A pointer from buffer(), or the text handed
    // out by zyl_attribute_get_buffer, thus lasts until the same id is set again or the handle is
    // freed.
    std::map<int, Buffer> buffers;
    std::map<int, int> values;
    // Counts per handle, so sequence numbers can be compared within one Settings but not between a
    // connection and its environment.
    unsigned long next_seq = 1;

    // Returns nullptr for an id that was never set, but a real entry for one set to empty text.
    // Callers that want a usable value test for both.
    const Buffer *buffer(int id) const {
        auto it = buffers.find(id);
        return it == buffers.end() ? nullptr : &it->second;
    }
    // Leaves *out alone when the id is not set. session_timeout and configure rely on this: they
    // put the default in the variable first and ignore the result.
    bool value(int id, int *out) const {
        auto it = values.find(id);
        if (it == values.end()) return false;
        *out = it->second;
        return true;
    }
};

// OPENSSL_cleanse overwrites the characters first, in a way the compiler does not drop as a dead
// store. Clearing alone would leave them in memory.
void cleanse(std::string &s) {
    if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
    s.clear();
}

// Wipes the two attributes marked secret in kAttrs when an environment is freed. Another attribute
// with that mark has to be added to this list as well.
void cleanse_secrets(Settings &s) {
    for (int id : {ZYL_KEYRING_PW, ZYL_PKCS11_TOKEN_PWD}) {
        auto it = s.buffers.find(id);
        if (it != s.buffers.end()) cleanse(it->second.value);
    }
}

// Owns one reference to the certificate and one to the key, both given back by release_keys. The
// pair has already passed X509_check_private_key when it is added.
struct ClientKey {
    std::string label;
    X509 *cert;
    EVP_PKEY *key;
};

// A session a server handed out, and when it may no longer be offered.
struct KeptSession {
    SSL_SESSION *session;
    time_t expires;
};

// Sessions per server and verification settings (session_key).
constexpr size_t kSessionsPerKey = 4;
// Limits the number of map entries in Env::sessions. With at most 4 sessions per key, an
// environment holds no more than 256 * 4 = 1024 sessions.
constexpr size_t kSessionKeys = 256;
// How long a session is kept when the time-out attribute is not set.
constexpr int kDefaultSessionTimeout = 300;

// Lives by reference count: zyl_environment_close gives up the opener's share, and each connection
// gives up its own on closing. Closing the environment first is therefore allowed, and the last
// connection to close frees it.
struct Env {
    unsigned magic = kEnvMagic;
    std::mutex mu;  // settings, state, the kept sessions
    int refs = 1;   // the opener's and one per connection; under mu
    // Set once, under mu. While connections keep the struct alive its magic still matches, so this
    // flag is what stops a second close from dropping another reference and stops new connections
    // from being opened.
    bool closed = false;
    bool initialised = false;
    Settings settings;
    zyl_io_callback io{};
    // True as soon as one of the two callbacks is present. Initialisation needs no more than that;
    // the first handshake call checks read and write separately.
    bool io_set = false;
    OSSL_LIB_CTX *libctx = nullptr;  // FIPS mode only
    SSL_CTX *ctx = nullptr;
    ENGINE *engine = nullptr;  // OpenSSL's pkcs11 engine, with a token driver
    // Grows when a token key is loaded, which may move the elements. A pointer from find_client
    // must not be kept across a call to resolve_client.
    std::vector<ClientKey> clients;
    std::string cipher_text;  // buffer handed out for attribute 207
    // The OpenSSL list last worked out for a cipher source (under mu): the
    // connections of one environment usually share their source, and working
    // it out parses every suite OpenSSL knows.
    std::string memo_source, memo_list;
    // Part of the memo's key: the same text gives different suites when it is read as hexadecimal
    // pairs and when it is read as a list of names.
    bool memo_two_char = false;
    std::string ca_digest;                                     // of the trusted CA set, made at initialisation
    // Each list runs from oldest to newest. keep_session adds at the back and discards from the
    // front, while take_session offers from the back.
    std::map<std::string, std::vector<KeptSession>> sessions;  // under mu
};

// One TLS connection, driven by one caller at a time under mu. Its SSL object is made by the first
// zyl_secure_soc_init call that gets as far as the handshake; until then only settings and the
// descriptor are gathered here.
struct Conn {
    unsigned magic = kConnMagic;
    // SSL object and settings: reads and writes come from different threads.
    // Taken before the environment's mutex, never after it.
    std::mutex mu;
    Env *env;
    Settings settings;
    std::vector<char> user_data;
    bool has_user_data = false;
    int fd = -1;
    // Kept apart from fd because ZYL_FD accepts any int, so a value of -1 could not be told from a
    // descriptor that was never given.
    bool fd_set = false;
    // Also marks the settings as fixed. Once it is not null the setters answer
    // ZYL_ERR_INVALID_STATE, except for the user data, because configure has already applied the
    // values.
    SSL *ssl = nullptr;
    bool established = false;
    int failed = 0;    // code of a failed handshake, repeated on later calls
    int io_errno = 0;  // errno of the last failed callback
    bool peer_eof = false;
    // Received bytes not yet taken by OpenSSL: rbuf[rpos, rend).  Once the
    // handshake is done one callback read brings in many records, where
    // OpenSSL alone asks for each record's header and body in turn.
    std::vector<char> rbuf;
    // Bytes wait while rpos < rend, and equal positions mean empty. bio_read sets both anew after
    // a chunked read and otherwise moves only rpos.
    std::size_t rpos = 0, rend = 0;
    bool no_io = false;  // while looking at what has arrived: no callback
    // text_out is shared by several attributes: the handshake kind, channel-binding data and
    // values inherited from the environment. A pointer handed out for one of them is overwritten
    // by the next such read on this connection.
    std::string cipher_name, protocol_name, group_name, detail, text_out;
    // Where the sessions of this connection are kept ("" keeps none), and
    // those that arrived before the handshake was accepted.
    std::string session_key;
    // Owns the references put here by on_new_session until settle_early_sessions passes them on or
    // frees them. zyl_secure_soc_close frees those of a handshake that was never finished.
    std::vector<SSL_SESSION *> early_sessions;
    bool accepted = false;
    bool resumed = false;
    // The cert_data_p pointers in cert_elems lead into these strings, so the two vectors are
    // filled together and belong to each other by index.
    std::vector<std::string> cert_texts;
    std::vector<zyl_cert_elem> cert_elems;
    zyl_io_callback io{};
};

Env *as_env(void *h) {
    auto *e = static_cast<Env *>(h);
    return e != nullptr && e->magic == kEnvMagic ? e : nullptr;
}

Conn *as_conn(void *h) {
    auto *c = static_cast<Conn *>(h);
    return c != nullptr && c->magic == kConnMagic ? c : nullptr;
}

// Token keys hold the engine: they go first.
void release_keys(Env *e) {
    for (ClientKey &k : e->clients) {
        X509_free(k.cert);
        EVP_PKEY_free(k.key);
    }
    e->clients.clear();
    if (e->engine != nullptr) {
        // ENGINE_init gave a functional reference and ENGINE_by_id a structural one. Each needs
        // its own release call, in this order.
        ENGINE_finish(e->engine);
        ENGINE_free(e->engine);
        e->engine = nullptr;
    }
}

void drop_sessions(std::vector<KeptSession> &list) {
    for (KeptSession &k : list) SSL_SESSION_free(k.session);
    list.clear();
}

// Runs when no reference is left. Sessions and the SSL_CTX go before the library context they may
// have been created in, and the secrets are wiped before the strings holding them are deleted.
// Null pointers from an environment that was never initialised are accepted by the OpenSSL free
// functions.
void env_release(Env *e) {
    release_keys(e);
    for (auto &entry : e->sessions) drop_sessions(entry.second);
    SSL_CTX_free(e->ctx);
    OSSL_LIB_CTX_free(e->libctx);
    cleanse_secrets(e->settings);
    e->magic = kDeadMagic;
    delete e;
}

void env_unref(Env *e) {
    std::unique_lock<std::mutex> lock(e->mu);
    bool last = --e->refs == 0;
    // The count is judged under the lock, so one caller alone sees it reach 0. The lock must be
    // let go before env_release, which destroys the mutex.
    lock.unlock();
    if (last) env_release(e);
}

// ---- Key database -----------------------------------------------------------

bool read_file(const std::string &path, std::string *out) {
    FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return false;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out->append(buf, n);
    bool ok = std::ferror(f) == 0;
    std::fclose(f);
    return ok;
}

// The stash file's first line.
int read_stash(const std::string &path, std::string *password) {
    std::string content;
    if (!read_file(path, &content)) {
        cleanse(content);
        return ZYL_ERR_KEYFILE_IO;
    }
    // Takes the text before the first CR or LF, or the whole file if there is none: "abc\r\nxyz"
    // gives "abc". A file that begins with a line break gives an empty password, which load_pkcs12
    // handles specially.
    size_t end = content.find_first_of("\r\n");
    password->assign(content, 0, end == std::string::npos ? content.size() : end);
    cleanse(content);
    return ZYL_SUCCESS;
}

std::string friendly_name(const PKCS12_SAFEBAG *bag) {
    char *name = PKCS12_get_friendlyname(const_cast<PKCS12_SAFEBAG *>(bag));
    std::string s = name != nullptr ? name : "";
    OPENSSL_free(name);
    return s;
}

// Holds what collect_bags finds until load_pkcs12 has paired it. Whoever takes an entry over sets
// its pointer to nullptr; the destructor frees the rest, on error paths as well.
struct Bags {
    std::vector<std::pair<X509 *, std::string>> certs;
    std::vector<std::pair<EVP_PKEY *, std::string>> keys;
    ~Bags() {
        for (auto &c : certs) X509_free(c.first);
        for (auto &k : keys) EVP_PKEY_free(k.first);
    }
};

// Walks the bags of one safe and gathers certificates and keys in *out. It stops at the first bag
// that cannot be read, leaving what was found so far to the destructor of Bags. Bag types not
// listed here are skipped.
int collect_bags(const STACK_OF(PKCS12_SAFEBAG) * bags, const char *pw, Bags *out) {
    for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); ++i) {
        const PKCS12_SAFEBAG *bag = sk_PKCS12_SAFEBAG_value(bags, i);
        switch (PKCS12_SAFEBAG_get_nid(bag)) {
        case NID_keyBag: {
            // The key info is borrowed from the bag and must not be freed here, unlike the
            // decrypted one in the next case, which belongs to this function.
            EVP_PKEY *k = EVP_PKCS82PKEY(PKCS12_SAFEBAG_get0_p8inf(bag));
            if (k == nullptr) return ZYL_ERR_KEYFILE_FORMAT;
            out->keys.emplace_back(k, friendly_name(bag));
            break;
        }
        case NID_pkcs8ShroudedKeyBag: {
            PKCS8_PRIV_KEY_INFO *p8 = PKCS12_decrypt_skey(bag, pw, -1);
            if (p8 == nullptr) return ZYL_ERR_BAD_PASSWORD;
            EVP_PKEY *k = EVP_PKCS82PKEY(p8);
            PKCS8_PRIV_KEY_INFO_free(p8);
            if (k == nullptr) return ZYL_ERR_KEYFILE_FORMAT;
            out->keys.emplace_back(k, friendly_name(bag));
            break;
        }
        case NID_certBag: {
            // A certificate bag of another type than X.509 is passed over and does not fail the
            // load.
            if (PKCS12_SAFEBAG_get_bag_nid(bag) != NID_x509Certificate) break;
            X509 *c = PKCS12_SAFEBAG_get1_cert(bag);
            if (c == nullptr) return ZYL_ERR_KEYFILE_FORMAT;
            out->certs.emplace_back(c, friendly_name(bag));
            break;
        }
        case NID_safeContentsBag: {
            // A bag can contain further bags. The recursion adds to the same result with the same
            // password.
            int rc = collect_bags(PKCS12_SAFEBAG_get0_safes(bag), pw, out);
            if (rc != ZYL_SUCCESS) return rc;
            break;
        }
        default: break;
        }
    }
    return ZYL_SUCCESS;
}

// Checks the password against the file's MAC, opens each safe, gathers all bags and only then
// pairs certificates with keys. Pairing has to wait because a key and its certificate often sit in
// different safes.
int load_pkcs12(Env *e, const std::string &data, const std::string &password, X509_STORE *store) {
    const auto *p = reinterpret_cast<const unsigned char *>(data.data());
    PKCS12 *p12 = d2i_PKCS12(nullptr, &p, static_cast<long>(data.size()));
    if (p12 == nullptr) return ZYL_ERR_KEYFILE_FORMAT;
    const char *pw = password.c_str();
    // An empty password may have been written as an absent one.
    if (!PKCS12_verify_mac(p12, pw, -1)) {
        // An empty password gets this far only from a stash file with an empty first line. PKCS#12
        // derives different keys for an empty password and for none at all, so when the null form
        // matches the MAC it is also used to decrypt the safes.
        if (password.empty() && PKCS12_verify_mac(p12, nullptr, 0))
            pw = nullptr;
        else {
            PKCS12_free(p12);
            return ZYL_ERR_BAD_PASSWORD;
        }
    }
    STACK_OF(PKCS7) *safes = PKCS12_unpack_authsafes(p12);
    PKCS12_free(p12);
    if (safes == nullptr) return ZYL_ERR_KEYFILE_FORMAT;
    Bags bags;
    int rc = ZYL_SUCCESS;
    for (int i = 0; rc == ZYL_SUCCESS && i < sk_PKCS7_num(safes); ++i) {
        PKCS7 *p7 = sk_PKCS7_value(safes, i);
        STACK_OF(PKCS12_SAFEBAG) *sb = nullptr;
        int nid = OBJ_obj2nid(p7->type);
        if (nid == NID_pkcs7_data)
            sb = PKCS12_unpack_p7data(p7);
        else if (nid == NID_pkcs7_encrypted)
            sb = PKCS12_unpack_p7encdata(p7, pw, -1);
        else
            continue;
        if (sb == nullptr) {
            // The MAC has been accepted by now, but an encrypted safe that does not open is still
            // reported as a password error. A plain one that does not parse counts as a damaged
            // file.
            rc = nid == NID_pkcs7_encrypted ? ZYL_ERR_BAD_PASSWORD : ZYL_ERR_KEYFILE_FORMAT;
            break;
        }
        rc = collect_bags(sb, pw, &bags);
        // Done whatever collect_bags returned: the keys and certificates in the result hold their
        // own references and the names are copies.
        sk_PKCS12_SAFEBAG_pop_free(sb, PKCS12_SAFEBAG_free);
    }
    sk_PKCS7_pop_free(safes, PKCS7_free);
    if (rc != ZYL_SUCCESS) return rc;

    // A certificate with its private key is a client certificate; every
    // other certificate is a trust anchor.
    for (auto &c : bags.certs) {
        EVP_PKEY *match = nullptr;
        std::string key_name;
        for (auto &k : bags.keys) {
            // A key goes to the first certificate it fits and is then set to null, so that no
            // later certificate can claim it. With certificates A and B and one key that fits A, A
            // becomes a client certificate and B a trust anchor.
            if (k.first != nullptr && X509_check_private_key(c.first, k.first) == 1) {
                match = k.first;
                key_name = k.second;
                k.first = nullptr;
                break;
            }
        }
        // Each key that did not fit left an error in OpenSSL's queue, where a later failure could
        // be taken for it.
        ERR_clear_error();
        if (match != nullptr) {
            // The label is the certificate's friendly name, or the key's if the certificate has
            // none. Both references move to the environment, hence the null on the next line.
            e->clients.push_back({c.second.empty() ? key_name : c.second, c.first, match});
            c.first = nullptr;
        } else if (X509_STORE_add_cert(store, c.first) != 1) {
            ERR_clear_error();  // a duplicate is harmless
        }
    }
    return ZYL_SUCCESS;
}

// Adds each certificate of a PEM file as a trust anchor. No private key is read, so client
// certificates come from a PKCS#12 file or a token. A file that yields no certificate at all is a
// format error.
int load_pem_cas(const std::string &data, X509_STORE *store) {
    BIO *mem = BIO_new_mem_buf(data.data(), static_cast<int>(data.size()));
    if (mem == nullptr) return ZYL_ERR_NO_MEMORY;
    int count = 0;
    while (X509 *c = PEM_read_bio_X509(mem, nullptr, nullptr, nullptr)) {
        if (X509_STORE_add_cert(store, c) == 1) ++count;
        X509_free(c);
    }
    // The loop ends when OpenSSL finds no further certificate, and it reports that end as an error
    // in its queue.
    ERR_clear_error();
    BIO_free(mem);
    return count > 0 ? ZYL_SUCCESS : ZYL_ERR_KEYFILE_FORMAT;
}

int load_key_database(Env *e) {
    const Buffer *file = e->settings.buffer(ZYL_KEYRING_FILE);
    if (file == nullptr || file->value.empty()) return ZYL_ERR_KEYRING_OPEN;
    std::string data;
    if (!read_file(file->value, &data)) return ZYL_ERR_KEYRING_OPEN;
    X509_STORE *store = SSL_CTX_get_cert_store(e->ctx);
    // The format is told by content and not by file name: a PEM marker anywhere in the data means
    // PEM, which needs no password. Everything else is tried as PKCS#12.
    if (data.find("-----BEGIN") != std::string::npos) return load_pem_cas(data, store);

    std::string password;
    const Buffer *pw = e->settings.buffer(ZYL_KEYRING_PW);
    const Buffer *stash = e->settings.buffer(ZYL_KEYRING_STASH_FILE);
    // A password that was set directly wins over the stash file, which is then not opened. An
    // empty attribute counts as not set.
    if (pw != nullptr && !pw->value.empty()) {
        password = pw->value;
    } else if (stash != nullptr && !stash->value.empty()) {
        int rc = read_stash(stash->value, &password);
        if (rc != ZYL_SUCCESS) return rc;
    } else {
        return ZYL_ERR_NO_PASSWORD;
    }
    int rc = load_pkcs12(e, data, password, store);
    cleanse(password);
    return rc;
}

// A digest of the trusted CA set, whatever order its certificates were read
// in: sessions are kept apart by it.
std::string ca_set_digest(X509_STORE *store) {
    std::vector<std::string> digests;
    STACK_OF(X509_OBJECT) *objects = X509_STORE_get0_objects(store);
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
        // The store can hold other objects than certificates, such as CRLs, for which this is
        // null.
        X509 *cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        if (cert != nullptr && X509_digest(cert, EVP_sha256(), md, &n) == 1)
            digests.emplace_back(reinterpret_cast<char *>(md), n);
    }
    ERR_clear_error();
    // Sorting makes the result depend on the set alone. Two CAs give two 32-byte SHA-256 digests,
    // joined in sorted order to 64 bytes and hashed again to 32.
    std::sort(digests.begin(), digests.end());
    std::string all;
    for (const std::string &d : digests) all += d;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_Digest(all.data(), all.size(), md, &n, EVP_sha256(), nullptr) != 1) {
        ERR_clear_error();
        // The joined digests identify the set just as well and are merely longer, so sessions are
        // still kept apart if the final hash fails.
        return all;
    }
    return std::string(reinterpret_cast<char *>(md), n);
}

const ClientKey *find_client(const Env *e, const std::string &label) {
    for (const ClientKey &k : e->clients)
        if (k.label == label) return &k;
    return nullptr;
}

// ---- PKCS#11 token ------------------------------------------------------------

// Opens the pkcs11 engine on the driver (213) with the token PIN (215).
int open_token(Env *e) {
    const Buffer *driver = e->settings.buffer(ZYL_PKCS11_DRIVER_PATH);
    // No driver path means that no token is in use. That is a success, and engine stays null,
    // which resolve_client takes as "no token to ask".
    if (driver == nullptr || driver->value.empty()) return ZYL_SUCCESS;
    ENGINE *engine = ENGINE_by_id("pkcs11");
    if (engine == nullptr) {
        ERR_clear_error();
        return ZYL_ERR_PKCS11_NOT_LOADED;
    }
    const Buffer *pin = e->settings.buffer(ZYL_PKCS11_TOKEN_PWD);
    // QUIET: the engine would otherwise print failed URIs on stderr.
    bool ok =
        ENGINE_ctrl_cmd_string(engine, "MODULE_PATH", driver->value.c_str(), 0) == 1 &&
        ENGINE_ctrl_cmd_string(engine, "QUIET", nullptr, 0) == 1 &&
        (pin == nullptr || pin->value.empty() || ENGINE_ctrl_cmd_string(engine, "PIN", pin->value.c_str(), 0) == 1);
    // The commands run before ENGINE_init, so that the engine starts with its module path and PIN
    // in place. On failure only the reference from ENGINE_by_id has to be returned.
    if (!ok || ENGINE_init(engine) != 1) {
        ENGINE_free(engine);
        ERR_clear_error();
        return ZYL_ERR_PKCS11_NOT_LOADED;
    }
    e->engine = engine;
    return ZYL_SUCCESS;
}

// A PKCS#11 URI path attribute value, percent-encoded.
std::string uri_value(const std::string &v) {
    static const char *hex = "0123456789ABCDEF";
    std::string out;
    // Read as unsigned so that bytes above 127 suit std::isalnum and give a table index from 0 to
    // 15; a negative char would do neither.
    for (unsigned char ch : v) {
        if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '~') {
            out += static_cast<char>(ch);
        } else {
            out += '%';
            out += hex[ch >> 4];
            out += hex[ch & 15];
        }
    }
    return out;
}

// Loads the key and certificate labelled `label` from the token (e->mu held).
int load_token_client(Env *e, const std::string &label) {
    const Buffer *token = e->settings.buffer(ZYL_PKCS11_TOKEN_LABEL);
    // For token "T1" and label "web" the key's URI becomes
    // "pkcs11:token=T1;object=web;type=private", and the certificate's ends in "type=cert".
    // Without a token label the token part is left out.
    std::string base = "pkcs11:";
    if (token != nullptr && !token->value.empty()) base += "token=" + uri_value(token->value) + ";";
    base += "object=" + uri_value(label) + ";type=";
    // No prompt: a library must never wait on a terminal.
    UI_METHOD *no_prompt = UI_create_method("no-prompt");
    EVP_PKEY *key = ENGINE_load_private_key(e->engine, (base + "private").c_str(), no_prompt, nullptr);
    UI_destroy_method(no_prompt);
    if (key == nullptr) {
        // The module's refusal of the PIN is somewhere in the queue.
        bool bad_pin = false;
        // Reads the queue to its end without stopping at a match, so it also leaves no errors
        // behind for the next call.
        while (unsigned long err = ERR_get_error()) {
            char text[256] = "";
            ERR_error_string_n(err, text, sizeof text);
            bad_pin = bad_pin || std::strstr(text, "PIN incorrect") != nullptr;
        }
        return bad_pin ? ZYL_ERR_PKCS11_BAD_PASSWORD : ZYL_ERR_BAD_LABEL;
    }
    // The layout the LOAD_CERT_CTRL command expects: it reads the URI from the first member and
    // stores the certificate in the second. The order of the members must not change.
    struct {
        const char *cert_id;
        X509 *cert;
    } params = {nullptr, nullptr};
    std::string cert_uri = base + "cert";
    params.cert_id = cert_uri.c_str();
    // The last argument marks the command as optional, so ENGINE_ctrl_cmd can return 1 although
    // nothing was loaded. The null test on the certificate is therefore needed, and the key must
    // fit it as well.
    if (ENGINE_ctrl_cmd(e->engine, "LOAD_CERT_CTRL", 0, &params, nullptr, 1) != 1 || params.cert == nullptr ||
        X509_check_private_key(params.cert, key) != 1) {
        X509_free(params.cert);
        EVP_PKEY_free(key);
        ERR_clear_error();
        return ZYL_ERR_BAD_LABEL;
    }
    e->clients.push_back({label, params.cert, key});
    return ZYL_SUCCESS;
}

// The client certificate for a label: the key database's, else the token's.
int resolve_client(Env *e, const std::string &label) {
    if (find_client(e, label) != nullptr) return ZYL_SUCCESS;
    if (e->engine == nullptr) return ZYL_ERR_BAD_LABEL;
    return load_token_client(e, label);
}

// ---- Ciphers ----------------------------------------------------------------

bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Requires whole pairs of hexadecimal digits, so that std::stoul in openssl_cipher_list cannot
// throw on them. Empty text passes and has the effect of no list, since cipher_source ignores it.
bool valid_two_char_spec(const std::string &s) {
    if (s.size() % 2 != 0) return false;
    for (char c : s)
        if (!is_hex(c)) return false;
    return true;
}

// OpenSSL's cipher string for a list of standard names or of two-character
// cipher codes.  Suites without authentication or encryption, and TLS 1.3
// suites, are never taken from it.
std::string openssl_cipher_list(SSL_CTX *ctx, const std::string &text, bool two_char) {
    std::string out;
    SSL *probe = SSL_new(ctx);
    if (probe == nullptr) return out;
    // Makes the probe list as many suites as OpenSSL can offer, whatever its default list or
    // security level leaves out. Which of them are acceptable is decided below by usable.
    if (SSL_set_cipher_list(probe, "ALL:COMPLEMENTOFALL:@SECLEVEL=0") != 1) {
        ERR_clear_error();
        SSL_free(probe);
        return out;
    }
    // This list belongs to the probe, so the names are copied into the result before the probe is
    // freed.
    STACK_OF(SSL_CIPHER) *all = SSL_get_ciphers(probe);
    // TLS 1.3 suites do not fix a key exchange and report NID_kx_any, which is how they are
    // recognised. They are configured apart from this list in OpenSSL.
    auto usable = [](const SSL_CIPHER *c) {
        return SSL_CIPHER_get_auth_nid(c) != NID_auth_null && SSL_CIPHER_get_cipher_nid(c) != NID_undef &&
               SSL_CIPHER_get_kx_nid(c) != NID_kx_any;
    };
    auto add = [&](const SSL_CIPHER *c) {
        std::string name = SSL_CIPHER_get_name(c);
        if (!out.empty()) out += ':';
        out += name;
    };
    if (two_char) {
        for (size_t i = 0; i + 1 < text.size(); i += 2) {
            // One pair gives a code from 0 to 255, so it can match only suites whose 16-bit number
            // begins with 00. "2F35" is read as 0x002F and then 0x0035, and the result keeps that
            // order as the order of preference.
            unsigned code = static_cast<unsigned>(std::stoul(text.substr(i, 2), nullptr, 16));
            for (int j = 0; j < sk_SSL_CIPHER_num(all); ++j) {
                const SSL_CIPHER *c = sk_SSL_CIPHER_value(all, j);
                if (SSL_CIPHER_get_protocol_id(c) == code && usable(c)) add(c);
            }
        }
    } else {
        size_t pos = 0;
        // Separators next to each other give empty names, which are skipped: in "A, B" the comma
        // ends "A", the blank ends an empty name, and "B" runs to the end of the text. A name
        // OpenSSL does not know is passed over without an error.
        while (pos < text.size()) {
            size_t end = text.find_first_of(",; \t\n", pos);
            if (end == std::string::npos) end = text.size();
            std::string name = text.substr(pos, end - pos);
            pos = end + 1;
            if (name.empty()) continue;
            for (int j = 0; j < sk_SSL_CIPHER_num(all); ++j) {
                const SSL_CIPHER *c = sk_SSL_CIPHER_value(all, j);
                const char *std_name = SSL_CIPHER_standard_name(c);
                if (std_name != nullptr && name == std_name && usable(c)) add(c);
            }
        }
    }
    SSL_free(probe);
    return out;
}

// The TLS 1.2 cipher source of a handle: a name list, else its latest list
// of two-character cipher codes.
const Buffer *cipher_source(const Settings &s, bool *two_char) {
    for (int id : {ZYL_TLSV12_CIPHER_LIST, ZYL_TLSV11_CIPHER_LIST}) {
        const Buffer *b = s.buffer(id);
        if (b != nullptr && !b->value.empty()) {
            *two_char = false;
            return b;
        }
    }
    const Buffer *latest = nullptr;
    for (const auto &[id, b] : s.buffers)
        if (is_two_char_spec_id(id) && !b.value.empty() && (latest == nullptr || b.seq > latest->seq)) latest = &b;
    *two_char = true;
    return latest;
}

// ---- Verification -----------------------------------------------------------

int verify_code(long v) {
    switch (v) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
    case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD: return ZYL_ERR_BAD_DATE;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
    case X509_V_ERR_EMAIL_MISMATCH: return ZYL_ERR_BAD_PEER;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN: return ZYL_ERR_SELF_SIGNED;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_UNTRUSTED:
    case X509_V_ERR_CERT_REJECTED: return ZYL_ERR_UNTRUSTED;
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
    case X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE: return ZYL_ERR_BAD_CERT_SIG;
    default: return ZYL_ERR_BAD_CERT;
    }
}

// Wildcards only as the whole left-most label.
constexpr unsigned kHostFlags = X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS;

// OpenSSL falls back to the common name when the certificate has no DNS
// name, even when it has other subjectAltName entries (an IP address, say).
// The common name counts only for a certificate without any subjectAltName,
// so the chain is verified with the fallback switched off for any other.
int verify_chain(X509_STORE_CTX *ctx, void *) {
    X509 *leaf = X509_STORE_CTX_get0_cert(ctx);
    if (leaf != nullptr && X509_get_ext_by_NID(leaf, NID_subject_alt_name, -1) >= 0)
        X509_VERIFY_PARAM_set_hostflags(X509_STORE_CTX_get0_param(ctx),
                                        kHostFlags | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
    return X509_verify_cert(ctx);
}

// Decides how configure and resumed_peer_matches treat the peer name: as an IP address, or as a
// DNS name that is also sent as SNI.
bool is_ip_literal(const std::string &host) {
    ASN1_OCTET_STRING *ip = a2i_IPADDRESS(host.c_str());
    ERR_clear_error();
    if (ip == nullptr) return false;
    ASN1_OCTET_STRING_free(ip);
    return true;
}

// ---- The callback BIO -------------------------------------------------------

void *user_data_of(Conn *c) { return c->has_user_data ? c->user_data.data() : nullptr; }

bool retryable(int e) { return e == EWOULDBLOCK || e == EAGAIN || e == EINTR; }

// Size of one callback read once the handshake is done: room for a few
// records of the largest size.
constexpr int kReadChunk = 64 * 1024;

// Serves OpenSSL from the receive buffer first and calls the caller's read function only when that
// is empty. A retry flag with -1 means "no data yet", 0 means the peer has closed, and -1 without
// the flag is an error that map_failure recognises by io_errno.
int bio_read(BIO *b, char *out, int len) {
    auto *c = static_cast<Conn *>(BIO_get_data(b));
    BIO_clear_retry_flags(b);
    if (c->rpos < c->rend) {
        const std::size_t n = std::min(c->rend - c->rpos, static_cast<std::size_t>(len));
        std::memcpy(out, c->rbuf.data() + c->rpos, n);
        c->rpos += n;
        return static_cast<int>(n);
    }
    // Set while zyl_secure_soc_read looks at what has already arrived. An empty buffer then looks
    // like a socket without data and no callback is made.
    if (c->no_io) {
        BIO_set_retry_read(b);
        return -1;
    }
    // The handshake reads exactly what OpenSSL asks for, as does a request
    // at least as large as the chunk.
    const bool chunked = c->established && len < kReadChunk;
    if (chunked && c->rbuf.size() < static_cast<std::size_t>(kReadChunk)) c->rbuf.resize(kReadChunk);
    // Cleared so that a callback that fails without setting errno is recorded as EIO and not as
    // some older error.
    errno = 0;
    int n = c->io.read(c->fd, chunked ? c->rbuf.data() : out, chunked ? kReadChunk : len, user_data_of(c));
    if (n > 0 && chunked) {
        c->rpos = 0;
        // A callback that reports more than it was asked for must not move rend past the end of
        // the buffer.
        c->rend = static_cast<std::size_t>(std::min(n, kReadChunk));
        // Goes one level deep only, since the buffer now has data. If OpenSSL asks for a 5-byte
        // header and the callback brought 1000 bytes, 5 are returned and the other 995 serve the
        // following requests without a callback.
        return bio_read(b, out, len);
    }
    if (n > 0) return n;
    if (n == 0) {
        c->peer_eof = true;
        return 0;
    }
    int e = errno;
    if (retryable(e)) {
        BIO_set_retry_read(b);
        return -1;
    }
    c->io_errno = e != 0 ? e : EIO;
    return -1;
}

// Hands the data straight to the caller's write function, with no buffer of its own. A short count
// is passed on as it is and OpenSSL sends the rest. A count of 0 is taken as a failure, because
// retrying it could go on without progress.
int bio_write(BIO *b, const char *in, int len) {
    auto *c = static_cast<Conn *>(BIO_get_data(b));
    BIO_clear_retry_flags(b);
    errno = 0;
    int n = c->io.write(c->fd, const_cast<char *>(in), len, user_data_of(c));
    if (n > 0) return n;
    int e = errno;
    if (n < 0 && retryable(e)) {
        BIO_set_retry_write(b);
        return -1;
    }
    c->io_errno = n == 0 ? EIO : (e != 0 ? e : EIO);
    return -1;
}

long bio_ctrl(BIO *b, int cmd, long, void *) {
    auto *c = static_cast<Conn *>(BIO_get_data(b));
    switch (cmd) {
    // Writes are not held back here, so a flush has nothing to do. It must still report success,
    // because OpenSSL flushes during the handshake and takes 0 as a failure.
    case BIO_CTRL_FLUSH: return 1;
    case BIO_CTRL_EOF: return c != nullptr && c->peer_eof ? 1 : 0;
    default: return 0;
    }
}

int bio_create(BIO *b) {
    // OpenSSL refuses to read from or write to a BIO that is not marked as initialised. The
    // connection is attached later, by BIO_set_data.
    BIO_set_init(b, 1);
    return 1;
}

BIO_METHOD *callback_method() {
    // Made once and kept for the life of the process.
    static BIO_METHOD *method = [] {
        BIO_METHOD *m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "zyl callbacks");
        if (m == nullptr) return m;
        BIO_meth_set_read(m, bio_read);
        BIO_meth_set_write(m, bio_write);
        BIO_meth_set_ctrl(m, bio_ctrl);
        BIO_meth_set_create(m, bio_create);
        return m;
    }();
    return method;
}

// ---- Sessions ---------------------------------------------------------------

int session_timeout(const Env *e) {
    int timeout = kDefaultSessionTimeout;
    e->settings.value(ZYL_V3_SESSION_TIMEOUT, &timeout);
    return timeout;
}

// Keeps a session for the connection's key (e->mu held); takes the
// reference.  A session outlives neither the time-out nor the server's own
// lifetime for it.
void keep_session(Env *e, const std::string &key, SSL_SESSION *session) {
    const time_t now = std::time(nullptr);
    const int timeout = session_timeout(e);
    if (timeout <= 0 || SSL_SESSION_is_resumable(session) != 1) {
        SSL_SESSION_free(session);
        return;
    }
    time_t expires = now + timeout;
    // The earlier end counts. At time 1000 with a time-out of 300, a session made just then that
    // the server allows 120 seconds is kept until 1120 and not until 1300.
    const time_t server_end = static_cast<time_t>(SSL_SESSION_get_time(session)) + SSL_SESSION_get_timeout(session);
    if (server_end < expires) expires = server_end;
    // Room is made only for a key that would be new; a known key needs no further entry. Expired
    // sessions are dropped across all keys, and lists that end up empty go with them.
    if (e->sessions.size() >= kSessionKeys && e->sessions.find(key) == e->sessions.end()) {
        for (auto it = e->sessions.begin(); it != e->sessions.end();) {
            auto &list = it->second;
            // Counts down so that erasing an element does not shift those still to be looked at.
            for (size_t i = list.size(); i-- > 0;)
                if (list[i].expires <= now) {
                    SSL_SESSION_free(list[i].session);
                    list.erase(list.begin() + static_cast<long>(i));
                }
            it = list.empty() ? e->sessions.erase(it) : std::next(it);
        }
        // If nothing had expired, the new session is given up and those of other servers stay.
        if (e->sessions.size() >= kSessionKeys) {
            SSL_SESSION_free(session);
            return;
        }
    }
    // No early data is ever sent with it.
    SSL_SESSION_set_max_early_data(session, 0);
    try {
        auto &list = e->sessions[key];
        // A fifth session for the same key pushes out the oldest one.
        if (list.size() >= kSessionsPerKey) {
            SSL_SESSION_free(list.front().session);
            list.erase(list.begin());
        }
        list.push_back({session, expires});
    } catch (const std::exception &) {
        SSL_SESSION_free(session);  // not kept for want of memory
    }
}

// A session to offer for `key`, or nullptr (e->mu held; the caller owns the
// reference).  A TLS 1.3 ticket is handed out once; a TLS 1.2 session stays
// for later connections.
SSL_SESSION *take_session(Env *e, const std::string &key) {
    auto it = e->sessions.find(key);
    if (it == e->sessions.end()) return nullptr;
    auto &list = it->second;
    const time_t now = std::time(nullptr);
    SSL_SESSION *found = nullptr;
    while (found == nullptr && !list.empty()) {
        // The newest session is tried first. Expired ones are freed on the way, until one is
        // usable or the list is empty.
        KeptSession k = list.back();
        if (k.expires <= now) {
            SSL_SESSION_free(k.session);
            list.pop_back();
        } else if (SSL_SESSION_get_protocol_version(k.session) == TLS1_3_VERSION) {
            found = k.session;
            list.pop_back();
        } else {
            // The list keeps its reference and the caller gets another, so both can be freed
            // independently. In the TLS 1.3 case the list's own reference is handed over.
            SSL_SESSION_up_ref(k.session);
            found = k.session;
        }
    }
    // An empty entry would still count towards kSessionKeys and keep other servers out.
    if (list.empty()) e->sessions.erase(it);
    return found;
}

// OpenSSL's new-session callback: a TLS 1.2 session at the end of the
// handshake, TLS 1.3 tickets whenever the server sends them.  Sessions that
// arrive before the handshake is accepted wait in the connection.
int on_new_session(SSL *ssl, SSL_SESSION *session) {
    auto *c = static_cast<Conn *>(BIO_get_data(SSL_get_rbio(ssl)));
    if (c == nullptr || c->session_key.empty()) return 0;
    // Called from inside OpenSSL: nothing may be thrown through it.  0 leaves
    // the session to OpenSSL.
    try {
        if (!c->accepted) {
            c->early_sessions.push_back(session);
            return 1;
        }
        // The thread calling into OpenSSL holds the connection's mutex here, so this keeps to the
        // lock order. It also means that the environment's mutex must not be held around
        // SSL_connect or SSL_read, or this line would wait for itself.
        std::lock_guard<std::mutex> lock(c->env->mu);
        keep_session(c->env, c->session_key, session);
        return 1;
    } catch (const std::exception &) {
        return 0;
    }
}

// Moves the sessions that arrived during the handshake to the environment,
// or drops them.
void settle_early_sessions(Conn *c, bool keep) {
    if (c->early_sessions.empty()) return;
    std::lock_guard<std::mutex> lock(c->env->mu);
    for (SSL_SESSION *s : c->early_sessions) {
        if (keep)
            keep_session(c->env, c->session_key, s);
        else
            SSL_SESSION_free(s);
    }
    c->early_sessions.clear();
}

// ---- Handshake --------------------------------------------------------------

int setting_value(const Conn *c, int id, int fallback) {
    int v;
    if (c->settings.value(id, &v)) return v;
    if (c->env->settings.value(id, &v)) return v;
    return fallback;
}

// A buffer the connection set to empty text still hides the environment's. An empty label on a
// connection thus means no client certificate, even if the environment names one.
const Buffer *setting_buffer(const Conn *c, int id) {
    const Buffer *b = c->settings.buffer(id);
    return b != nullptr ? b : c->env->settings.buffer(id);
}

// Applies the effective settings to a new SSL object (env->mu held).
int configure(Conn *c, SSL *ssl) {
    Env *e = c->env;
    const bool tls12 = setting_value(c, ZYL_PROTOCOL_TLSV12, 1) == 1;
    const bool tls13 = setting_value(c, ZYL_PROTOCOL_TLSV13, 1) == 1;
    if (!tls12 && !tls13) return ZYL_ERR_NO_PROTOCOL;
    // With both protocols on the range is 1.2 to 1.3; with one of them off, both ends are set to
    // the other.
    SSL_set_min_proto_version(ssl, tls12 ? TLS1_2_VERSION : TLS1_3_VERSION);
    SSL_set_max_proto_version(ssl, tls13 ? TLS1_3_VERSION : TLS1_2_VERSION);

    // The 192-bit profile is asked for first and wins if both are on. The variable ends up as 192,
    // 128 or 0 for none.
    int suiteb = 0;
    e->settings.value(ZYL_SUITEB_192, &suiteb);
    if (suiteb == 1) {
        suiteb = 192;
    } else {
        e->settings.value(ZYL_SUITEB_128, &suiteb);
        suiteb = suiteb == 1 ? 128 : 0;
    }
    if (suiteb != 0) {
        // Suite B is a TLS 1.2 profile.
        if (!tls12) return ZYL_ERR_NO_PROTOCOL;
        SSL_set_min_proto_version(ssl, TLS1_2_VERSION);
        SSL_set_max_proto_version(ssl, TLS1_2_VERSION);
        if (SSL_set_cipher_list(ssl, suiteb == 192 ? "SUITEB192" : "SUITEB128") != 1) return ZYL_ERR_NO_CIPHERS;
    } else {
        bool two_char = false;
        // A list on the connection replaces the environment's as a whole, and the two are never
        // merged. An empty one does not count, so the environment's is used then.
        const Buffer *src = cipher_source(c->settings, &two_char);
        if (src == nullptr) src = cipher_source(e->settings, &two_char);
        if (src != nullptr) {
            if (e->memo_list.empty() || e->memo_two_char != two_char || e->memo_source != src->value) {
                // An empty list is not kept: it may come from a failed probe.
                e->memo_list = openssl_cipher_list(e->ctx, src->value, two_char);
                e->memo_source = src->value;
                e->memo_two_char = two_char;
            }
            const std::string &list = e->memo_list;
            if (list.empty()) {
                // The list concerns TLS 1.2 alone. If nothing usable is in it, the connection can
                // go on with TLS 1.3 when that is allowed; otherwise there would be nothing to
                // offer.
                if (!tls13) return ZYL_ERR_NO_CIPHERS;
                // TLS 1.3 alone remains.
                SSL_set_min_proto_version(ssl, TLS1_3_VERSION);
            } else if (SSL_set_cipher_list(ssl, list.c_str()) != 1) {
                if (!tls13) return ZYL_ERR_NO_CIPHERS;
                SSL_set_min_proto_version(ssl, TLS1_3_VERSION);
            }
        } else if (SSL_set_cipher_list(ssl, "DEFAULT:!aNULL:!eNULL") != 1) {
            return ZYL_ERR_NO_CIPHERS;
        }
    }
    ERR_clear_error();

    const Buffer *sigalg = setting_buffer(c, ZYL_EXTN_SIGALG);
    if (sigalg != nullptr && !sigalg->value.empty() && SSL_set1_sigalgs_list(ssl, sigalg->value.c_str()) != 1)
        return ZYL_ERR_INVALID_SETTING;

    const Buffer *groups = setting_buffer(c, ZYL_KEY_EXCHANGE_GROUPS);
    if (groups != nullptr && !groups->value.empty() && SSL_set1_groups_list(ssl, groups->value.c_str()) != 1) {
        c->detail = "key-exchange groups not known: " + groups->value;
        return ZYL_ERR_INVALID_SETTING;
    }

    const Buffer *label = setting_buffer(c, ZYL_KEYRING_LABEL);
    if (label != nullptr && !label->value.empty()) {
        // Looking in the list is enough, because a label goes through resolve_client when it is
        // set, or during initialisation if it was set on the environment before that.
        const ClientKey *k = find_client(e, label->value);
        if (k == nullptr) return ZYL_ERR_BAD_LABEL;
        if (SSL_use_certificate(ssl, k->cert) != 1 || SSL_use_PrivateKey(ssl, k->key) != 1) return ZYL_ERR_BAD_LABEL;
    }

    // Without a name the peer cannot be authenticated.
    const Buffer *host = c->settings.buffer(ZYL_PEER_HOSTNAME);
    if (host == nullptr || host->value.empty()) {
        c->detail = "no server name to verify the certificate against";
        return ZYL_ERR_BAD_PEER;
    }
    X509_VERIFY_PARAM *param = SSL_get0_param(ssl);
    X509_VERIFY_PARAM_set_hostflags(param, kHostFlags);
    const bool ip = is_ip_literal(host->value);
    if (ip) {
        if (X509_VERIFY_PARAM_set1_ip_asc(param, host->value.c_str()) != 1) return ZYL_ERR_BAD_PEER;
    } else {
        // The name is given for the certificate check, and on the next line it is sent as SNI. SNI
        // is defined for host names only, so the IP branch leaves it out.
        if (X509_VERIFY_PARAM_set1_host(param, host->value.c_str(), host->value.size()) != 1) return ZYL_ERR_BAD_PEER;
        if (SSL_set_tlsext_host_name(ssl, host->value.c_str()) != 1) return ZYL_ERR_BAD_PEER;
    }

    // The session key: server (host, port, SNI) and verification settings
    // (CA set, client certificate).
    int port = -1;
    // Without a port the server is not fully identified: session_key stays empty, no session is
    // offered, and on_new_session keeps none.
    if (c->settings.value(ZYL_PEER_PORT, &port) && session_timeout(e) > 0) {
        std::string &key = c->session_key;
        key = host->value;
        // A NUL parts the fields so that they cannot run into each other. Text attributes are
        // refused if they contain one, so host and label cannot imitate a border.
        key += '\0';
        key += std::to_string(port);
        key += '\0';
        key += ip ? "" : host->value;
        key += '\0';
        key += e->ca_digest;
        key += '\0';
        if (label != nullptr) key += label->value;
        if (SSL_SESSION *session = take_session(e, key)) {
            // SSL_set_session takes a reference of its own, so the one from take_session is
            // returned right after.
            SSL_set_session(ssl, session);
            SSL_SESSION_free(session);
        }
    }
    return ZYL_SUCCESS;
}

// The server name check on a resumed connection: the certificate is the one
// verified when the session was made, and it must match this host as well.
bool resumed_peer_matches(Conn *c) {
    X509 *cert = SSL_get0_peer_certificate(c->ssl);
    const Buffer *host = c->settings.buffer(ZYL_PEER_HOSTNAME);
    if (cert == nullptr || host == nullptr || SSL_get_verify_result(c->ssl) != X509_V_OK) return false;
    unsigned flags = kHostFlags;
    if (X509_get_ext_by_NID(cert, NID_subject_alt_name, -1) >= 0) flags |= X509_CHECK_FLAG_NEVER_CHECK_SUBJECT;
    bool ok = is_ip_literal(host->value)
                  ? X509_check_ip_asc(cert, host->value.c_str(), flags) == 1
                  : X509_check_host(cert, host->value.data(), host->value.size(), flags, nullptr) == 1;
    ERR_clear_error();
    return ok;
}

void note_detail(Conn *c) {
    // Only peeks at the oldest error, as map_failure still needs the queue to find the reason. An
    // empty queue leaves an earlier detail in place.
    unsigned long err = ERR_peek_error();
    char buf[256];
    if (err != 0) {
        ERR_error_string_n(err, buf, sizeof buf);
        c->detail = buf;
    }
}

// The code for a failed SSL call (c->mu held).
int map_failure(Conn *c, int r, bool handshake) {
    int err = SSL_get_error(c->ssl, r);
    int code;
    switch (err) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE: ERR_clear_error(); return ZYL_ERR_WOULD_BLOCK;
    case SSL_ERROR_ZERO_RETURN: code = handshake ? ZYL_ERR_SOCKET_CLOSED : ZYL_SUCCESS; break;
    case SSL_ERROR_SYSCALL:
        // A failed callback has set io_errno. If it is 0, the stream just ended: during the
        // handshake that is an error, afterwards an end of data.
        if (c->io_errno != 0)
            code = ZYL_ERR_IO;
        else
            code = handshake ? ZYL_ERR_SOCKET_CLOSED : ZYL_SUCCESS;
        break;
    case SSL_ERROR_SSL: {
        if (c->io_errno != 0) {
            code = ZYL_ERR_IO;
            break;
        }
        note_detail(c);
        unsigned long e = ERR_peek_error();
        int reason = ERR_GET_REASON(e);
        long verify = SSL_get_verify_result(c->ssl);
        // A failed verification has a more exact cause than the SSL error, so its text replaces
        // the detail noted above and verify_code picks the result.
        if (handshake && reason == SSL_R_CERTIFICATE_VERIFY_FAILED && verify != X509_V_OK) {
            c->detail = X509_verify_cert_error_string(verify);
            code = verify_code(verify);
        } else if (reason == SSL_R_NO_CIPHERS_AVAILABLE || reason == SSL_R_NO_SHARED_CIPHER) {
            code = ZYL_ERR_NO_CIPHERS;
        } else if (reason == SSL_R_UNSUPPORTED_PROTOCOL || reason == SSL_R_TLSV1_ALERT_PROTOCOL_VERSION ||
                   reason == SSL_R_NO_PROTOCOLS_AVAILABLE || reason == SSL_R_WRONG_SSL_VERSION) {
            code = ZYL_ERR_UNSUPPORTED;
        } else if (reason == SSL_R_TLSV13_ALERT_CERTIFICATE_REQUIRED || reason == SSL_R_SSLV3_ALERT_BAD_CERTIFICATE ||
                   reason == SSL_R_TLSV1_ALERT_UNKNOWN_CA) {
            code = ZYL_ERR_NO_CERTIFICATE;
        } else if (reason == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
            code = handshake ? ZYL_ERR_SOCKET_CLOSED : ZYL_SUCCESS;
        } else {
            code = ZYL_ERR_BAD_MESSAGE;
        }
        break;
    }
    default: code = ZYL_ERR_INTERNAL; break;
    }
    ERR_clear_error();
    return code;
}

// Copies the outcome of the handshake into the connection, so that the attribute getters can hand
// out pointers to text that stays in place.
void note_established(Conn *c) {
    const SSL_CIPHER *cipher = SSL_get_current_cipher(c->ssl);
    const char *name = cipher != nullptr ? SSL_CIPHER_standard_name(cipher) : nullptr;
    c->cipher_name = name != nullptr ? name : "";
    c->protocol_name = SSL_version(c->ssl) == TLS1_3_VERSION ? "TLS13" : "TLS12";
    const int group = SSL_get_negotiated_group(c->ssl);
    const char *group_name = group != 0 ? SSL_group_to_name(c->ssl, group) : nullptr;
    c->group_name = group_name != nullptr ? group_name : "";
    c->resumed = SSL_session_reused(c->ssl) == 1;
}

std::string name_text(const X509_NAME *n) {
    BIO *mem = BIO_new(BIO_s_mem());
    if (mem == nullptr) return "";
    // Gives the RFC 2253 form, which begins with the most specific part, as in "CN=a,O=b".
    X509_NAME_print_ex(mem, n, 0, XN_FLAG_RFC2253);
    char *p;
    long len = BIO_get_mem_data(mem, &p);
    // The memory BIO's data has no terminating NUL and disappears with the BIO, so it is copied by
    // length before the BIO is freed.
    std::string s(p, static_cast<size_t>(len));
    BIO_free(mem);
    return s;
}

std::string time_text(const ASN1_TIME *t) {
    BIO *mem = BIO_new(BIO_s_mem());
    if (mem == nullptr) return "";
    ASN1_TIME_print(mem, t);
    char *p;
    long len = BIO_get_mem_data(mem, &p);
    std::string s(p, static_cast<size_t>(len));
    BIO_free(mem);
    return s;
}

// Lists DNS names and IP addresses in the order of the certificate, as in "DNS:a.example,
// DNS:b.example". Other kinds of name leave the item empty and are skipped, so the result may be
// empty even if the extension is there.
std::string alt_name_text(X509 *cert) {
    std::string out;
    auto *names = static_cast<GENERAL_NAMES *>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    if (names == nullptr) return out;
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
        const GENERAL_NAME *g = sk_GENERAL_NAME_value(names, i);
        std::string item;
        if (g->type == GEN_DNS) {
            item = "DNS:" + std::string(reinterpret_cast<const char *>(ASN1_STRING_get0_data(g->d.dNSName)),
                                        static_cast<size_t>(ASN1_STRING_length(g->d.dNSName)));
        } else if (g->type == GEN_IPADD) {
            const unsigned char *ip = ASN1_STRING_get0_data(g->d.iPAddress);
            int n = ASN1_STRING_length(g->d.iPAddress);
            char text[INET6_ADDRSTRLEN];
            // The address is stored as raw bytes, so its length tells the family: 4 for IPv4 and
            // 16 for IPv6. Another length gives no item.
            int family = n == 4 ? AF_INET : n == 16 ? AF_INET6 : 0;
            if (family != 0 && inet_ntop(family, ip, text, sizeof text) != nullptr) item = std::string("IP:") + text;
        }
        if (item.empty()) continue;
        if (!out.empty()) out += ", ";
        out += item;
    }
    GENERAL_NAMES_free(names);
    return out;
}

// What an attribute call works on: the handle as an environment or a
// connection (one of the two) and the attribute's row.  0, or
// ZYL_ERR_INVALID_HANDLE for a handle that is neither, or
// ZYL_ERR_INVALID_ATTRIBUTE for an unknown id, one the call cannot `use`, or
// one outside the handle's scope.
int attribute_target(void *h, int id, bool (*use)(const AttrSpec &), Env **e, Conn **c, const AttrSpec **a) {
    *a = find_attr(id);
    *e = as_env(h);
    *c = as_conn(h);
    // The handle is judged before the attribute, so a bad handle is reported as such even when the
    // id is unknown too.
    if (*e == nullptr && *c == nullptr) return ZYL_ERR_INVALID_HANDLE;
    // The scopes are bits: ZYL_PEER_PORT has kConn (2), and on an environment 2 & kEnv (1) is 0,
    // so it is refused.
    if (*a == nullptr || !use(**a) || ((*a)->scope & (*e != nullptr ? kEnv : kConn)) == 0)
        return ZYL_ERR_INVALID_ATTRIBUTE;
    return 0;
}

bool is_value(const AttrSpec &a) { return a.kind == kValue; }

// Shared by the numeric and the enum setter, which differ only in the code for a value out of
// range. Environment values can change at any time and affect connections whose handshake has not
// started yet.
int set_attribute_value(void *h, int id, int value, int invalid_code) {
    const AttrSpec *a = nullptr;
    Env *e = nullptr;
    Conn *c = nullptr;
    if (int rc = attribute_target(h, id, is_value, &e, &c, &a); rc != 0) return rc;
    if (value < a->lo || value > a->hi) return invalid_code;
    if (e != nullptr) {
        std::lock_guard<std::mutex> lock(e->mu);
        e->settings.values[id] = value;
        return ZYL_SUCCESS;
    }
    std::lock_guard<std::mutex> lock(c->mu);
    if (c->ssl != nullptr) return ZYL_ERR_INVALID_STATE;
    // The descriptor is also kept in a field of its own, where the BIO reads it at each callback
    // without a map lookup.
    if (id == ZYL_FD) {
        c->fd = value;
        c->fd_set = true;
    }
    c->settings.values[id] = value;
    return ZYL_SUCCESS;
}

int get_attribute_value(void *h, int id, int *value) {
    if (value == nullptr) return ZYL_ERR_INVALID_LENGTH;
    const AttrSpec *a = nullptr;
    Env *e = nullptr;
    Conn *c = nullptr;
    if (int rc = attribute_target(h, id, is_value, &e, &c, &a); rc != 0) return rc;
    if (e != nullptr) {
        std::lock_guard<std::mutex> lock(e->mu);
        if (!e->settings.value(id, value)) return ZYL_ERR_INVALID_ATTRIBUTE;
        return ZYL_SUCCESS;
    }
    std::lock_guard<std::mutex> lock(c->mu);
    if (c->settings.value(id, value)) return ZYL_SUCCESS;
    std::lock_guard<std::mutex> env_lock(c->env->mu);
    // Asks the environment only for attributes it can hold. A value set nowhere is an error, and
    // the default that the handshake would use is not reported.
    if (a->scope & kEnv && c->env->settings.value(id, value)) return ZYL_SUCCESS;
    return ZYL_ERR_INVALID_ATTRIBUTE;
}

}  // namespace

// ---- Entry points -----------------------------------------------------------

ZYL_API int zyl_environment_open(zyl_handle *env) {
    if (env == nullptr) return ZYL_ERR_INVALID_HANDLE;
    *env = nullptr;
    Env *e = new (std::nothrow) Env;
    if (e == nullptr) return ZYL_ERR_NO_MEMORY;
    *env = e;
    return ZYL_SUCCESS;
}

// Builds the SSL_CTX from the settings made so far, then reads the key database, opens the token
// and resolves the default label. The mutex is held throughout, so no setting can change halfway.
ZYL_API int zyl_environment_init(zyl_handle env) {
    Env *e = as_env(env);
    if (e == nullptr) return ZYL_ERR_INVALID_HANDLE;
    std::lock_guard<std::mutex> lock(e->mu);
    if (e->initialised) return ZYL_ERR_INVALID_STATE;
    if (!e->io_set) return ZYL_ERR_NO_READ_FUNCTION;

    int fips = ZYL_FIPS_OFF;
    e->settings.value(ZYL_FIPS_MODE_PROCESSING, &fips);
    const char *props = nullptr;
    if (fips == ZYL_FIPS_ON) {
        // FIPS mode gets a library context of its own, leaving the process-wide one as it is. The
        // "base" provider supplies the encoders and decoders that the FIPS provider lacks. Both
        // are unloaded when the context is freed.
        e->libctx = OSSL_LIB_CTX_new();
        if (e->libctx == nullptr) return ZYL_ERR_NO_MEMORY;
        OSSL_PROVIDER *p = OSSL_PROVIDER_load(e->libctx, "fips");
        if (p == nullptr || OSSL_PROVIDER_load(e->libctx, "base") == nullptr) {
            ERR_clear_error();
            OSSL_LIB_CTX_free(e->libctx);
            e->libctx = nullptr;
            return ZYL_ERR_FIPS_UNAVAILABLE;
        }
        props = "fips=yes";
    }
    // Outside FIPS mode both arguments are null, which means OpenSSL's default context and no
    // property filter.
    e->ctx = SSL_CTX_new_ex(e->libctx, props, TLS_client_method());
    if (e->ctx == nullptr) {
        ERR_clear_error();
        return ZYL_ERR_INTERNAL;
    }
    SSL_CTX_set_verify(e->ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(e->ctx, verify_chain, nullptr);
    SSL_CTX_set_min_proto_version(e->ctx, TLS1_2_VERSION);
    SSL_CTX_set_options(e->ctx, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
    // Partial writes let zyl_secure_soc_write report fewer bytes than asked, and the caller sends
    // the rest. The second mode lets a write be repeated from another address after
    // ZYL_ERR_WOULD_BLOCK, as long as the data is the same.
    SSL_CTX_set_mode(e->ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // Sessions are kept by the environment, by server and settings.
    SSL_CTX_set_session_cache_mode(e->ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(e->ctx, on_new_session);
    int timeout = 0;
    if (e->settings.value(ZYL_V3_SESSION_TIMEOUT, &timeout) && timeout > 0) SSL_CTX_set_timeout(e->ctx, timeout);

    int rc = load_key_database(e);
    if (rc == ZYL_SUCCESS) rc = open_token(e);
    if (rc == ZYL_SUCCESS) {
        const Buffer *label = e->settings.buffer(ZYL_KEYRING_LABEL);
        // Resolved here so that a wrong label fails the initialisation and not each later
        // handshake.
        if (label != nullptr && !label->value.empty()) rc = resolve_client(e, label->value);
    }
    ERR_clear_error();
    if (rc == ZYL_SUCCESS) e->ca_digest = ca_set_digest(SSL_CTX_get_cert_store(e->ctx));
    // Puts the environment back to how it was before the call, so that settings can be corrected
    // and initialisation tried again. The keys go first, as they may hold the engine.
    if (rc != ZYL_SUCCESS) {
        release_keys(e);
        SSL_CTX_free(e->ctx);
        e->ctx = nullptr;
        OSSL_LIB_CTX_free(e->libctx);
        e->libctx = nullptr;
        return rc;
    }
    e->initialised = true;
    return ZYL_SUCCESS;
}

ZYL_API int zyl_environment_close(zyl_handle *env) {
    if (env == nullptr) return ZYL_ERR_INVALID_HANDLE;
    Env *e = as_env(*env);
    if (e == nullptr) return ZYL_ERR_INVALID_HANDLE;
    {
        std::lock_guard<std::mutex> lock(e->mu);
        if (e->closed) return ZYL_ERR_INVALID_HANDLE;
        e->closed = true;
    }
    *env = nullptr;
    // Called after the block above has released the mutex, since env_unref locks it again.
    env_unref(e);
    return ZYL_SUCCESS;
}

ZYL_API int zyl_secure_soc_open(zyl_handle env, zyl_handle *conn) {
    if (conn == nullptr) return ZYL_ERR_INVALID_HANDLE;
    *conn = nullptr;
    Env *e = as_env(env);
    if (e == nullptr) return ZYL_ERR_INVALID_HANDLE;
    std::lock_guard<std::mutex> lock(e->mu);
    if (e->closed) return ZYL_ERR_INVALID_HANDLE;
    if (!e->initialised) return ZYL_ERR_INVALID_STATE;
    Conn *c = new (std::nothrow) Conn;
    if (c == nullptr) return ZYL_ERR_NO_MEMORY;
    c->env = e;
    // Counted under the environment's mutex, together with the test of closed, so the environment
    // cannot be freed between the two.
    ++e->refs;
    *conn = c;
    return ZYL_SUCCESS;
}

// Can be called repeatedly on a non-blocking socket. The first call creates and configures the SSL
// object, and later ones go straight on to SSL_connect until the result is no longer
// ZYL_ERR_WOULD_BLOCK. A final result is remembered: success is reported again, and so is the
// failure code.
ZYL_API int zyl_secure_soc_init(zyl_handle conn) {
    Conn *c = as_conn(conn);
    if (c == nullptr) return ZYL_ERR_INVALID_HANDLE;
    std::lock_guard<std::mutex> lock(c->mu);
    if (c->established) return ZYL_SUCCESS;
    if (c->failed != 0) return c->failed;
    if (!c->fd_set) return ZYL_ERR_INVALID_STATE;
    if (c->ssl == nullptr) {
        std::unique_lock<std::mutex> env_lock(c->env->mu);
        // The connection keeps its own copy of the callbacks, so a table set on the environment
        // later does not affect it.
        c->io = c->env->io;
        if (c->io.read == nullptr) return ZYL_ERR_NO_READ_FUNCTION;
        if (c->io.write == nullptr) return ZYL_ERR_NO_WRITE_FUNCTION;
        BIO_METHOD *method = callback_method();
        SSL *ssl = SSL_new(c->env->ctx);
        BIO *bio = method != nullptr ? BIO_new(method) : nullptr;
        if (ssl == nullptr || bio == nullptr) {
            SSL_free(ssl);
            BIO_free(bio);
            ERR_clear_error();
            return ZYL_ERR_NO_MEMORY;
        }
        int rc = configure(c, ssl);
        // Released before any traffic, because sessions arriving during the handshake lock this
        // mutex again.
        env_lock.unlock();
        if (rc != ZYL_SUCCESS) {
            SSL_free(ssl);
            BIO_free(bio);
            ERR_clear_error();
            if (c->detail.empty()) c->detail = zyl_code_text(rc);
            c->failed = rc;
            return rc;
        }
        BIO_set_data(bio, c);
        // The same BIO serves for reading and writing. SSL_set_bio takes over the single reference
        // in that case, so SSL_free releases it.
        SSL_set_bio(ssl, bio, bio);
        c->ssl = ssl;
        // Runs once, before the first byte is sent, because the SSL object now exists and later
        // calls skip this block. A negative result ends the connection for good.
        if (c->io.setsocketopts != nullptr && c->io.setsocketopts(c->fd, 900, user_data_of(c)) < 0) {
            c->failed = ZYL_ERR_IO;
            return c->failed;
        }
    }
    ERR_clear_error();
    c->io_errno = 0;
    int r = SSL_connect(c->ssl);
    if (r == 1) {
        note_established(c);
        // Comes before accepted is set, so that a connection with the wrong peer is not used and
        // passes none of its sessions on.
        if (c->resumed && !resumed_peer_matches(c)) {
            c->detail = "the resumed session's certificate does not match the server name";
            c->failed = ZYL_ERR_BAD_PEER;
            settle_early_sessions(c, false);
            return c->failed;
        }
        // From here on on_new_session stores sessions in the environment directly. That suits TLS
        // 1.3, where tickets arrive with later reads.
        c->accepted = true;
        settle_early_sessions(c, true);
        c->established = true;
        if (c->io.setsocketopts != nullptr && c->io.setsocketopts(c->fd, 901, user_data_of(c)) < 0) {
            c->failed = ZYL_ERR_IO;
            c->established = false;
            return c->failed;
        }
        return ZYL_SUCCESS;
    }
    int code = map_failure(c, r, true);
    // A handshake that would only block keeps its early sessions and is continued by the next
    // call. Any other code is final.
    if (code != ZYL_ERR_WOULD_BLOCK) {
        c->failed = code;
        settle_early_sessions(c, false);
    }
    return code;
}

ZYL_API int zyl_secure_soc_close(zyl_handle *conn) {
    if (conn == nullptr) return ZYL_ERR_INVALID_HANDLE;
    Conn *c = as_conn(*conn);
    if (c == nullptr) return ZYL_ERR_INVALID_HANDLE;
    {
        std::lock_guard<std::mutex> lock(c->mu);
        if (c->ssl != nullptr) {
            // One close_notify attempt; the peer may already be gone.
            if (c->established && c->io_errno == 0) SSL_shutdown(c->ssl);
            ERR_clear_error();
            SSL_free(c->ssl);
            c->ssl = nullptr;
        }
        for (SSL_SESSION *s : c->early_sessions) SSL_SESSION_free(s);
        c->early_sessions.clear();
        c->magic = kDeadMagic;
    }
    *conn = nullptr;
    // Remembered because the connection is deleted before its share of the environment is given
    // back, and that may free the environment.
    Env *e = c->env;
    delete c;
    env_unref(e);
    return ZYL_SUCCESS;
}

ZYL_API int zyl_secure_soc_read(zyl_handle conn, char *buf, int len, int *count) {
    if (count == nullptr) return ZYL_ERR_INVALID_BUFFER_SIZE;
    *count = 0;
    Conn *c = as_conn(conn);
    if (c == nullptr) return ZYL_ERR_INVALID_HANDLE;
    std::lock_guard<std::mutex> lock(c->mu);
    if (!c->established) return ZYL_ERR_INVALID_STATE;
    // A null buffer with a length of 1 asks how many decrypted bytes can be read without touching
    // the socket.
    if (buf == nullptr) {
        if (len != 1) return ZYL_ERR_INVALID_BUFFER_SIZE;
        *count = SSL_pending(c->ssl);
        if (*count == 0 && c->rpos < c->rend) {
            // Records already received are opened, without reading more,
            // so that what they carry counts although the socket is empty.
            ERR_clear_error();
            c->no_io = true;
            char byte;
            // Opens the next buffered record without taking anything from it; afterwards
            // SSL_pending reports all the data in that record. If only part of a record has
            // arrived, the count stays 0.
            SSL_peek(c->ssl, &byte, 1);
            c->no_io = false;
            ERR_clear_error();
            *count = SSL_pending(c->ssl);
        }
        return ZYL_SUCCESS;
    }
    if (len < 0) return ZYL_ERR_INVALID_BUFFER_SIZE;
    if (len == 0) return ZYL_SUCCESS;
    ERR_clear_error();
    c->io_errno = 0;
    int r = SSL_read(c->ssl, buf, len);
    if (r > 0) {
        *count = r;
        return ZYL_SUCCESS;
    }
    // ZYL_SUCCESS with a count of 0 tells the caller that the peer has closed, as *count was
    // cleared at the start.
    return map_failure(c, r, false);
}

ZYL_API int zyl_secure_soc_write(zyl_handle conn, char *buf, int len, int *count) {
    if (count == nullptr) return ZYL_ERR_INVALID_BUFFER_SIZE;
    *count = 0;
    Conn *c = as_conn(conn);
    if (c == nullptr) return ZYL_ERR_INVALID_HANDLE;
    std::lock_guard<std::mutex> lock(c->mu);
    if (!c->established) return ZYL_ERR_INVALID_STATE;
    if (len < 0 || (buf == nullptr && len > 0)) return ZYL_ERR_INVALID_BUFFER_SIZE;
    if (len == 0) return ZYL_SUCCESS;
    ERR_clear_error();
    c->io_errno = 0;
    int r = SSL_write(c->ssl, buf, len);
    if (r > 0) {
        *count = r;
        return ZYL_SUCCESS;
    }
    int code = map_failure(c, r, false);
    // A peer that has closed cannot take data.
    return code == ZYL_SUCCESS ? ZYL_ERR_IO : code;
}

ZYL_API int zyl_attribute_set_buffer(zyl_handle h, int id, const char *buf, int len) {
    const AttrSpec *a = nullptr;
    Env *e = nullptr;
    Conn *c = nullptr;
    auto settable = [](const AttrSpec &s) { return s.kind == kBuffer; };
    if (int rc = attribute_target(h, id, settable, &e, &c, &a); rc != 0) return rc;
    if (len < 0 || (buf == nullptr && len != 0)) return ZYL_ERR_INVALID_LENGTH;
    std::string value;
    if (buf != nullptr) {
        // A length of 0 means that buf is a C string. For user data its terminator is stored too,
        // so "ab" takes 3 bytes; for other attributes it takes 2.
        if (id == ZYL_USER_DATA)
            value.assign(buf, len == 0 ? std::strlen(buf) + 1 : static_cast<size_t>(len));
        else
            value.assign(buf, len == 0 ? std::strlen(buf) : static_cast<size_t>(len));
    }
    // Names and paths are text: an embedded NUL would cut them short.
    if (id != ZYL_USER_DATA && value.find('\0') != std::string::npos) {
        cleanse(value);
        return ZYL_ERR_INVALID_LENGTH;
    }
    if (is_two_char_spec_id(id) && !valid_two_char_spec(value)) return ZYL_ERR_BAD_V3_CIPHER;

    if (e != nullptr) {
        std::lock_guard<std::mutex> lock(e->mu);
        if (a->key_database && e->initialised) {
            cleanse(value);
            return ZYL_ERR_INVALID_STATE;
        }
        // Resolved before it is stored, so a label that cannot be found leaves the old setting in
        // force. Before initialisation it is stored unchecked, as there are no keys to look in.
        if (id == ZYL_KEYRING_LABEL && e->initialised && !value.empty()) {
            int rc = resolve_client(e, value);
            if (rc != ZYL_SUCCESS) return rc;
        }
        Buffer &b = e->settings.buffers[id];
        // The old value may be a password, so it is wiped before it is replaced. Text handed out
        // earlier for this id is no longer valid from here on.
        cleanse(b.value);
        b.value = std::move(value);
        b.seq = e->settings.next_seq++;
        return ZYL_SUCCESS;
    }
    std::lock_guard<std::mutex> lock(c->mu);
    // Handled before the test of ssl, so user data can be changed at any time. The callbacks
    // receive a pointer to it, or null if it was set from a null buffer.
    if (id == ZYL_USER_DATA) {
        c->user_data.assign(value.begin(), value.end());
        c->has_user_data = buf != nullptr;
        return ZYL_SUCCESS;
    }
    if (c->ssl != nullptr) return ZYL_ERR_INVALID_STATE;
    if (id == ZYL_KEYRING_LABEL && !value.empty()) {
        std::lock_guard<std::mutex> env_lock(c->env->mu);
        int rc = resolve_client(c->env, value);
        if (rc != ZYL_SUCCESS) return rc;
    }
    Buffer &b = c->settings.buffers[id];
    b.value = std::move(value);
    b.seq = c->settings.next_seq++;
    return ZYL_SUCCESS;
}

namespace {

// The channel-binding data of RFC 5929 (tls-server-end-point) or RFC 9266
// (tls-exporter) for an established connection, into *out.
int channel_binding(SSL *ssl, int id, std::string *out) {
    unsigned char buf[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (id == ZYL_CHANNEL_BINDING_EXPORTER) {
        // Before TLS 1.3 the exporter does not identify the connection
        // (no extended master secret is required), so it is not offered.
        static const char kLabel[] = "EXPORTER-Channel-Binding";
        if (SSL_version(ssl) != TLS1_3_VERSION) return ZYL_ERR_UNSUPPORTED;
        len = 32;
        // The length leaves out the terminating NUL, which is not part of the label: 25 bytes of
        // array give 24 characters. No context is passed, and the result is 32 bytes long.
        if (SSL_export_keying_material(ssl, buf, len, kLabel, sizeof kLabel - 1, nullptr, 0, 0) != 1) {
            ERR_clear_error();
            return ZYL_ERR_UNSUPPORTED;
        }
    } else {
        X509 *cert = SSL_get0_peer_certificate(ssl);
        int md_nid = NID_undef, pk_nid = NID_undef;
        // The hash is taken from the certificate's signature algorithm. Algorithms without a
        // separate digest, such as Ed25519, define none, so there is no binding to offer for them.
        if (cert == nullptr || OBJ_find_sigid_algs(X509_get_signature_nid(cert), &md_nid, &pk_nid) != 1 ||
            md_nid == NID_undef)
            return ZYL_ERR_UNSUPPORTED;
        // The RFC replaces MD5 and SHA-1 by SHA-256. Other digests are used as they are, so an
        // ECDSA signature with SHA-384 gives 48 bytes.
        if (md_nid == NID_md5 || md_nid == NID_sha1) md_nid = NID_sha256;
        const EVP_MD *md = EVP_get_digestbynid(md_nid);
        if (md == nullptr || X509_digest(cert, md, buf, &len) != 1) {
            ERR_clear_error();
            return ZYL_ERR_UNSUPPORTED;
        }
    }
    out->assign(reinterpret_cast<const char *>(buf), len);
    return ZYL_SUCCESS;
}

}  // namespace

// Hands out pointers into the handle instead of copies, so the caller must not free them.
// Channel-binding data is binary and may contain NUL bytes, so *len has to be used and not the
// terminator.
ZYL_API int zyl_attribute_get_buffer(zyl_handle h, int id, const char **buf, int *len) {
    if (buf == nullptr || len == nullptr) return ZYL_ERR_INVALID_LENGTH;
    *buf = nullptr;
    *len = 0;
    const AttrSpec *a = nullptr;
    Env *e = nullptr;
    Conn *c = nullptr;
    auto readable = [](const AttrSpec &s) { return s.kind != kValue && !s.secret; };  // secrets never read back
    if (int rc = attribute_target(h, id, readable, &e, &c, &a); rc != 0) return rc;
    if (e != nullptr) {
        std::lock_guard<std::mutex> lock(e->mu);
        // An environment has no negotiated cipher, so the configured list is returned as it was
        // written, or empty text if there is none.
        if (id == ZYL_CONNECTION_CIPHER) {
            bool two_char = false;
            const Buffer *src = cipher_source(e->settings, &two_char);
            e->cipher_text = src != nullptr ? src->value : "";
            *buf = e->cipher_text.c_str();
            *len = static_cast<int>(e->cipher_text.size());
            return ZYL_SUCCESS;
        }
        const Buffer *b = e->settings.buffer(id);
        if (b == nullptr) return ZYL_ERR_INVALID_ATTRIBUTE;
        *buf = b->value.c_str();
        *len = static_cast<int>(b->value.size());
        return ZYL_SUCCESS;
    }
    std::lock_guard<std::mutex> lock(c->mu);
    const std::string *s = nullptr;
    switch (id) {
    case ZYL_USER_DATA:
        if (!c->has_user_data) return ZYL_ERR_INVALID_ATTRIBUTE;
        *buf = c->user_data.data();
        *len = static_cast<int>(c->user_data.size());
        return ZYL_SUCCESS;
    case ZYL_CONNECTION_CIPHER:
        if (!c->established) return ZYL_ERR_INVALID_STATE;
        s = &c->cipher_name;
        break;
    case ZYL_CONNECTION_PROTOCOL:
        if (!c->established) return ZYL_ERR_INVALID_STATE;
        s = &c->protocol_name;
        break;
    // Needs no finished handshake, as it mainly serves to explain one that failed.
    case ZYL_HANDSHAKE_DETAIL: s = &c->detail; break;
    case ZYL_CONNECTION_GROUP:
        if (!c->established) return ZYL_ERR_INVALID_STATE;
        s = &c->group_name;
        break;
    case ZYL_CONNECTION_HANDSHAKE:
        if (!c->established) return ZYL_ERR_INVALID_STATE;
        c->text_out = c->resumed ? "resumed" : "full";
        s = &c->text_out;
        break;
    case ZYL_CHANNEL_BINDING_END_POINT:
    case ZYL_CHANNEL_BINDING_EXPORTER: {
        if (!c->established || c->ssl == nullptr) return ZYL_ERR_INVALID_STATE;
        int rc = channel_binding(c->ssl, id, &c->text_out);
        if (rc != ZYL_SUCCESS) return rc;
        s = &c->text_out;
        break;
    }
    default: {
        const Buffer *b = c->settings.buffer(id);
        // The environment's text is copied under its mutex, because another thread may replace it
        // as soon as the lock is gone. The connection's own value can be handed out directly.
        if (b == nullptr && (a->scope & kEnv) != 0) {
            std::lock_guard<std::mutex> env_lock(c->env->mu);
            b = c->env->settings.buffer(id);
            if (b != nullptr) c->text_out = b->value;
            if (b == nullptr) return ZYL_ERR_INVALID_ATTRIBUTE;
            s = &c->text_out;
            break;
        }
        if (b == nullptr) return ZYL_ERR_INVALID_ATTRIBUTE;
        s = &b->value;
        break;
    }
    }
    *buf = s->c_str();
    *len = static_cast<int>(s->size());
    return ZYL_SUCCESS;
}

// Numeric and enum calls share one store and the same rows, so a value set with one can be read
// with the other.
ZYL_API int zyl_attribute_set_numeric_value(zyl_handle h, int id, int value) {
    return set_attribute_value(h, id, value, ZYL_ERR_INVALID_NUMERIC);
}

ZYL_API int zyl_attribute_get_numeric_value(zyl_handle h, int id, int *value) {
    return get_attribute_value(h, id, value);
}

ZYL_API int zyl_attribute_set_enum(zyl_handle h, int id, int value) {
    return set_attribute_value(h, id, value, ZYL_ERR_INVALID_ENUM);
}

ZYL_API int zyl_attribute_get_enum(zyl_handle h, int id, int *value) { return get_attribute_value(h, id, value); }

ZYL_API int zyl_attribute_set_callback(zyl_handle env, int id, void *table) {
    Env *e = as_env(env);
    if (e == nullptr) return as_conn(env) != nullptr ? ZYL_ERR_INVALID_ATTRIBUTE : ZYL_ERR_INVALID_HANDLE;
    if (id != ZYL_IO_CALLBACK) return ZYL_ERR_INVALID_ATTRIBUTE;
    if (table == nullptr) return ZYL_ERR_INVALID_LENGTH;
    std::lock_guard<std::mutex> lock(e->mu);
    // Copied by value, so the caller's table need not outlive the call. It is stored even if a
    // callback is missing and the call returns an error; a later call replaces it whole.
    e->io = *static_cast<const zyl_io_callback *>(table);
    e->io_set = e->io.read != nullptr || e->io.write != nullptr;
    if (e->io.read == nullptr) return ZYL_ERR_NO_READ_FUNCTION;
    if (e->io.write == nullptr) return ZYL_ERR_NO_WRITE_FUNCTION;
    return ZYL_SUCCESS;
}

ZYL_API int zyl_attribute_get_cert_info(zyl_handle conn, int id, void **elements, int *count) {
    if (elements == nullptr || count == nullptr) return ZYL_ERR_INVALID_LENGTH;
    *elements = nullptr;
    *count = 0;
    Conn *c = as_conn(conn);
    if (c == nullptr) return ZYL_ERR_INVALID_HANDLE;
    if (id != ZYL_CERT_INFO) return ZYL_ERR_INVALID_ATTRIBUTE;
    std::lock_guard<std::mutex> lock(c->mu);
    if (!c->established) return ZYL_ERR_INVALID_STATE;
    // Built at the first request and then kept, so the pointers given to the caller stay the same
    // until the connection is closed.
    if (c->cert_elems.empty()) {
        X509 *cert = SSL_get0_peer_certificate(c->ssl);
        if (cert == nullptr) return ZYL_ERR_NO_CERTIFICATE;
        BIGNUM *bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
        char *hex = bn != nullptr ? BN_bn2hex(bn) : nullptr;
        std::pair<int, std::string> items[] = {
            {ZYL_CERT_SUBJECT_DN, name_text(X509_get_subject_name(cert))},
            {ZYL_CERT_ISSUER_DN, name_text(X509_get_issuer_name(cert))},
            {ZYL_CERT_SERIAL, hex != nullptr ? hex : ""},
            {ZYL_CERT_NOT_BEFORE, time_text(X509_get0_notBefore(cert))},
            {ZYL_CERT_NOT_AFTER, time_text(X509_get0_notAfter(cert))},
            {ZYL_CERT_SUBJECT_ALT_NAME, alt_name_text(cert)},
        };
        OPENSSL_free(hex);
        BN_free(bn);
        ERR_clear_error();
        c->cert_texts.clear();
        for (auto &[eid, text] : items) {
            // Only the alternative names are left out when empty; the other five elements are
            // listed even without text. The count is thus 5 or 6.
            if (eid == ZYL_CERT_SUBJECT_ALT_NAME && text.empty()) continue;
            c->cert_texts.push_back(text);
            c->cert_elems.push_back({eid, nullptr, static_cast<int>(text.size())});
        }
        // The pointers are set only after all the texts are in place, because adding to the vector
        // can move its strings, and short ones keep their characters inside the object.
        for (size_t i = 0; i < c->cert_elems.size(); ++i) c->cert_elems[i].cert_data_p = c->cert_texts[i].data();
    }
    *elements = c->cert_elems.data();
    *count = static_cast<int>(c->cert_elems.size());
    return ZYL_SUCCESS;
}

ZYL_API const char *zyl_strerror(int code) { return zyl_code_text(code); }

ZYL_API int zyl_get_cert_by_label(zyl_handle, const char *, void **cert) {
    if (cert != nullptr) *cert = nullptr;
    return ZYL_ERR_INVALID_ATTRIBUTE;
}
