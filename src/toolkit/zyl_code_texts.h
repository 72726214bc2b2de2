// Texts of the toolkit's codes, shared by the toolkit's zyl_strerror and by
// libzyl8ldap, which shows them to its callers even when no toolkit is
// loaded.  Plain C++ with no dependencies, so the library can include it
// without linking the toolkit.
#pragma once

// Supplies one fixed table pairing numeric status codes with English texts, and a function that
// turns a code into its text. The function scans the table from the top and falls back to a
// general message, so a caller gets a printable string whatever number it passes. The data is
// constexpr and the function inline, so the header can be included in several source files without
// a separate definition.
struct ZylCodeText {
    int code;
    const char *text;
};

// Lookup compares each entry in turn, so neither gaps nor order between the codes matter, but a
// repeated code would be shadowed by its earlier entry. Texts are not unique: 404 and 414 both
// read "Bad certificate", so a text cannot be mapped back to one code.
inline constexpr ZylCodeText kZylCodeTexts[] = {
    {-1, "The LDAP client is not SSL/TLS enabled."},
    {0, "Success"},
    {1, "Invalid handle"},
    {2, "API not available"},
    {3, "Internal error"},
    {4, "Insufficient storage"},
    {5, "Invalid state"},
    {6, "Key label not found"},
    {7, "Certificate not available"},
    {8, "Error validating certificate"},
    {9, "Error encrypting/decrypting"},
    {10, "ASN encoding error"},
    {11, "LDAP error"},
    {12, "Unknown error"},
    {101, "Open cipher error"},
    {102, "Keyfile I/O error"},
    {103, "Keyfile invalid format"},
    {104, "Keyfile duplicate key"},
    {105, "Keyfile duplicate label"},
    {106, "Bad format or invalid password"},
    {107, "Keyfile certificate expired"},
    {108, "Error loading LDAP library"},
    {109, "Pending close error"},
    {201, "No password nor stash file"},
    {202, "Keyring file open error"},
    {203, "RSA temporary key pair"},
    {204, "LDAP no such object"},
    {205, "LDAP invalid credentials"},
    {206, "Bad index"},
    {207, "FIPS mode not available"},
    {301, "Close failed"},
    {401, "Bad date"},
    {402, "No ciphers"},
    {403, "No certificate"},
    {404, "Bad certificate"},
    {405, "Unsupported certificate type"},
    {406, "I/O error"},
    {407, "Bad keyfile label"},
    {408, "Bad keyfile password"},
    {409, "Bad key length for export"},
    {410, "Bad message"},
    {411, "Bad MAC"},
    {412, "Unsupported"},
    {413, "Bad certificate signature"},
    {414, "Bad certificate"},
    {415, "Bad peer"},
    {416, "Permission denied"},
    {417, "Self-signed error"},
    {418, "No read function"},
    {419, "No write function"},
    {420, "Socket closed"},
    {421, "Bad V2 cipher"},
    {422, "Bad V3 cipher"},
    {423, "Bad security type"},
    {424, "Bad security type combination"},
    {425, "Handle creation failed"},
    {426, "Initialization failed"},
    {427, "LDAP not available"},
    {428, "No private key"},
    {429, "PKCS11 library not loaded"},
    {430, "PKCS11 token label mismatch"},
    {431, "PKCS11 token not present"},
    {432, "PKCS11 token bad password"},
    {433, "Invalid V2 header"},
    {501, "Invalid buffer size"},
    {502, "Would block"},
    {601, "Not SSL V3"},
    {602, "Miscellaneous invalid ID"},
    {701, "Invalid attribute"},
    {702, "Invalid length"},
    {703, "Invalid enumeration"},
    {704, "Invalid session ID (SID) cache"},
    {705, "Invalid numeric value"},
    {706, "Invalid setting"},
};

inline constexpr const char *kZylUnknownCodeText = "Unknown SSL error";

// The text of a toolkit code; unknown codes give "Unknown SSL error".
inline const char *zyl_code_text(int code) {
    // For 415 the scan stops at that entry and gives "Bad peer"; 300 matches no entry and drops
    // out of the loop. The result points at a string literal, so callers must not free it and may
    // keep it.
    for (const ZylCodeText &e : kZylCodeTexts)
        if (e.code == code) return e.text;
    return kZylUnknownCodeText;
}
