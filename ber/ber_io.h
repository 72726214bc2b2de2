// Whole PDUs between a BerElement and a connection's non-blocking socket,
// plain or through the I/O table a layer installed on it (sockbuf.h), and
// packet dumps with password material masked.
#pragma once

#include <sys/time.h>

#include <cstddef>
#include <cstdint>

#include "ber.h"
#include "sockbuf.h"

// "Would block" as the readers report it (EAGAIN), and as the writers do.
inline constexpr int LBER_WOULD_BLOCK = 11;
inline constexpr int LBER_WRITE_WOULD_BLOCK = -11;

// Largest content length accepted for an incoming PDU.
inline constexpr std::uint32_t LBER_MAX_PDU_LEN = 0x7FFFFFFEu;
// Largest piece handed to one plain write.
inline constexpr std::size_t LBER_WRITE_PIECE = 65535;
// Descriptors fber_select can wait on: 0 .. LBER_SELECT_MAX_FD.
inline constexpr int LBER_SELECT_MAX_FD = 65471;
// Size of a plain connection's read-ahead buffer (Sockbuf::sb_rabuf).
inline constexpr int LBER_READ_AHEAD = 16384;

// One read: bytes read (0 at end of stream), or -1.  When nothing is
// available now, sets *err to 11 and returns 0.  On a plain connection the
// bytes come from the read-ahead first; when it is empty, one read() fills
// it with as much as the socket has (a request of LBER_READ_AHEAD bytes or
// more is read straight into buf instead).
int fber_socket_read_nb(Sockbuf *sb, char *buf, int len, int *err);

// Reads through the connection's read-ahead (Sockbuf::sb_rabuf) for a
// table whose source is costly per call: held bytes first; when none are
// held, one call of fill brings in up to LBER_READ_AHEAD bytes, and a
// request of that size or more goes to fill straight into buf.  fill has
// the contract of SockbufIO::read; len > 0.
using FberFill = int (*)(Sockbuf *sb, char *buf, int len, int *err);
int fber_read_ahead(Sockbuf *sb, char *buf, int len, int *err, FberFill fill);

// The plain socket functions: read() through the read-ahead, send() with
// MSG_NOSIGNAL in pieces of at most LBER_WRITE_PIECE, read-ahead bytes as
// the pending input.  A Sockbuf without a table of its own uses them.
extern const SockbufIO fber_plain_io;

// Reads exactly len bytes: 0 when all arrived, 11 when the socket would
// block (*left: bytes still missing), -1 on error, end of stream or len <= 0.
int FBerReadDirect_nb(Sockbuf *sb, char *buf, int len, int *left);

// Collects one LDAPMessage across as many calls as needed.  *state is 0 for
// a new element and is kept with the element until the PDU is complete.
// Returns the tag byte when complete (the element then holds the contents,
// positioned at the first byte, with a NUL after them), 11 when more bytes
// are needed, -1 on error or a refused header.
int fber_get_next_nb(Sockbuf *sb, BerElement *ber, std::uint32_t *state);

// Waits until the socket (or the read-ahead, or the toolkit's buffer) has
// data: >= 1 readable, 0 time-out, -1 error.  NULL timeout waits without limit; *timeout is not
// changed.
int fber_select(Sockbuf *sb, struct timeval *timeout);

// Sends ber_rwptr (or ber_buf) .. ber_ptr: 0 when all is sent, -11 when the
// socket would block (progress kept in ber_rwptr), -1 on error.
int fber_flush_nb(Sockbuf *sb, BerElement *ber);

// One write of at most LBER_WRITE_PIECE bytes (plain): bytes written, -11
// when the socket would block, -1 on error.
long BerWrite_nb(Sockbuf *sb, const char *buf, std::size_t len);

// Trace an element's bytes (mode 1: ber_ptr..ber_end, else ber_buf..ber_ptr)
// at the BER dump level, passwords masked in a copy.
void fber_dump(BerElement *ber, int mode);
void fber_dump_with_fd(BerElement *ber, int mode, int sd);

// Masks password material in buf[0..len): values of userPassword (any
// letter case) and simple bind credentials become 'x'.  Exposed for tests.
void fber_mask_passwords(char *buf, std::size_t len);
