// The HTTP layer's limits, sizes and timings, in one place.
#pragma once

#include <cstddef>

namespace http {

/// Request line and header fields together (1 MiB plus 4 KiB); a longer head is answered 431.
inline constexpr std::size_t kMaxHeadBytes = 1048576 + 4096;
/// Largest request body a handler is given; a larger one is answered 413.
inline constexpr std::size_t kMaxBodyBytes = 1048576;
/// A chunk-size line with its extensions; a longer one is answered 400. The
/// trailer after the last chunk counts against kMaxHeadBytes together with
/// the head; past that it is answered 400 too.
inline constexpr std::size_t kMaxChunkLineBytes = 4096;
/// An unread rest of a body smaller than this is read and thrown away so the
/// connection can stay open; a larger rest closes the connection.
inline constexpr std::size_t kMaxDiscardBytes = 262144;
/// Reply bodies up to this size go out with Content-Length; longer ones chunked
/// (HTTP/1.1) or delimited by the close of the connection (HTTP/1.0).
inline constexpr std::size_t kReplyBufferBytes = 2048;
/// A reply body streamed from stored texts is made and sent in pieces of at
/// most this size: all that a client who does not read pins beyond the texts.
inline constexpr std::size_t kReplyPieceBytes = 16384;

/// Every byte that clients make the server hold -- request heads, bodies,
/// replies in flight, the storage kept for them -- is charged to one budget
/// for the whole server (by default host::defaultClientBytes()).
/// Charged to the budget when a connection is accepted: its read buffer up to
/// this size (and, roughly, its own state). A connection the budget cannot
/// take is closed at once.
inline constexpr std::size_t kConnectionAllowanceBytes = 8192;
/// Charged when storage for one request (head, body, reply) is made: the
/// storage of an ordinary request fits in it, so a request served from a
/// pooled storage charges nothing. Growth beyond both allowances is charged as
/// it happens, up to three quarters of the budget.
inline constexpr std::size_t kRequestStorageAllowanceBytes = 8192;
/// A connection that needs more of the budget than there is waits this long
/// before it tries again (it reads nothing meanwhile); its deadline still holds.
inline constexpr int kBudgetRetryMs = 20;

/// Bytes asked of the socket per read: small, so that an idle connection holds
/// little, and larger while a big head or body is arriving.
inline constexpr std::size_t kSmallReadBytes = 1024;
inline constexpr std::size_t kLargeReadBytes = 65536;
/// A loop that serves at least this many connections looks for a connection's
/// next request only after kDeferredReadPasses more passes over its work (each
/// with a look at its sockets); one that serves fewer looks right after the
/// reply.
inline constexpr std::size_t kDeferredReadConnections = 20;
inline constexpr int kDeferredReadPasses = 2;
/// Buffers that grew past this for one large request are given back afterwards.
inline constexpr std::size_t kKeptBufferBytes = 16384;
/// Each event loop keeps at most this many spare request storages, each
/// holding at most this many bytes, for the requests to come; storage that a
/// large request left bigger is freed instead.
inline constexpr std::size_t kSpareRequestStorages = 256;
inline constexpr std::size_t kMaxSpareRequestStorageBytes = 16384;

/// A connection idle between requests for this long is closed.
inline constexpr int kIdleTimeoutSeconds = 120;
/// A request whose head and body have not fully arrived this long after its
/// first byte is dropped.
inline constexpr int kRequestTimeoutSeconds = 60;
/// A TLS connection whose handshake is not done this long after its accept
/// (one that sends nothing, or half a ClientHello) is closed.
inline constexpr int kHandshakeTimeoutSeconds = 10;
/// Charged to the client-bytes budget for a TLS connection's state, beside
/// its allowance: about what OpenSSL's state and the record buffers of Asio's
/// TLS engine hold for one connection that is not parked (one in its
/// handshake was measured at about 91 KiB of the process's memory in all,
/// read buffer and coroutine frame included).
inline constexpr std::size_t kTlsStateBytes = 88 * 1024;
/// What is charged for it while the connection is parked: OpenSSL's session
/// alone (an idle TLS connection was measured at about 16 KiB in all).
inline constexpr std::size_t kTlsParkedBytes = 16 * 1024;
/// How long a closing connection keeps reading what the client still sends,
/// so that the client gets to read the last reply instead of a reset.
inline constexpr int kLingerSeconds = 1;
/// TCP keep-alive probing on accepted connections: idle time and interval.
inline constexpr int kTcpKeepAliveSeconds = 180;
/// How long the kernel holds a new connection that has sent nothing yet before
/// the server accepts it all the same.
inline constexpr int kDeferAcceptSeconds = 1;
/// A loop that has just accepted a connection hands it to another loop that
/// serves fewer connections by more than kHandOverSlack plus a
/// kHandOverShare-th of its own.
inline constexpr std::size_t kHandOverSlack = 2;
inline constexpr std::size_t kHandOverShare = 4;

/// Pause after a transient accept failure: the first, and the most it doubles to.
inline constexpr int kAcceptRetryFirstMs = 5;
inline constexpr int kAcceptRetryMaxMs = 1000;
/// A server task (the accept loop, a loop's timeout sweep) that ends by an
/// exception is started again after the same pauses; after this many failures
/// in a row serving ends (and the process with status 1).
inline constexpr unsigned kTaskRetries = 30;

}  // namespace http
