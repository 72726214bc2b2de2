// The socket part of a connection record.
#pragma once

#include <cstdint>

struct ZylSecureHolder;  // holder of the toolkit's secure-connection handle

struct Sockbuf {
    std::int32_t sb_sd = -1;             // socket descriptor, -1 when none
    ZylSecureHolder *sb_ssl = nullptr;   // NULL for a plain connection
    // Addresses of the connected peer, kept for connection reuse checks;
    // owned, released with the connection.
    void *sb_addr = nullptr;
    std::uint32_t sb_addrlen = 0;
};
