/* zelquip: talking to networked oscilloscopes from C and every language
 * that calls C.
 *
 * An instrument takes commands and sends replies as framed blocks over TCP,
 * port 1861 unless another is given. A zq_connection is one connection to
 * one instrument: open it with zq_open, send a command with zq_write, read
 * its reply with zq_read or zq_read_stream (or both at once with zq_query),
 * and close it with zq_close.
 *
 * Rules:
 * - A call returns ZQ_OK (0) or one of the failures below, but for these:
 *   zq_version, zq_version_number, zq_result_text, zq_timeout, zq_is_open,
 *   zq_target and zq_error_text return what they name; zq_new, zq_open and
 *   zq_scan_start return what they make (NULL on failure, its result in
 *   *result); zq_free, zq_close and zq_scan_end return nothing. Two results
 *   are no failures: ZQ_MORE from zq_read_into and zq_query_into, ZQ_DONE
 *   from zq_scan_next. zq_error_text tells the last failure of a
 *   connection in words.
 * - A connection is used by one thread at a time (each call waits for one
 *   under way on another thread to end); different connections from
 *   different threads freely. zq_cancel may be called from any thread and
 *   from a signal handler. zq_close may be called from another thread while
 *   a call waits: it ends the wait, waits for the call to return, then frees
 *   the connection. No call on it may begin once zq_close has begun, and
 *   zq_cancel must not be called on it once zq_close has returned.
 * - Every wait is bounded by the connection's timeout: the name lookup and
 *   the connection attempts together, each send, and each piece of a reply.
 *   Empty blocks bring no data: the limit runs on through a run of them. A
 *   reply that stops part way, the connection up, is ZQ_TIMEOUT.
 * - Before a command goes out (zq_write, zq_query, zq_query_into), whole
 *   replies already waiting on the connection, which no command asked for,
 *   are read and dropped, so that each reply answers its own command; where
 *   an earlier query (a message with a question mark) had its reply read by
 *   no read and that reply has not come, the connection is opened again
 *   first, so that it never comes as this command's reply.
 * - No call prints anything or shows a notice.
 * - A read that times out before the first byte of its reply leaves the
 *   connection open: the next read waits again for the same reply (polling
 *   a slow measurement with short timeouts works). A write that comes
 *   instead drops that reply where it has come, and otherwise opens the
 *   connection again, so that it is never taken for the next one's.
 * - Any other read that fails with ZQ_TIMEOUT, ZQ_CANCELLED, ZQ_TOO_LONG,
 *   ZQ_PROTOCOL or ZQ_CLOSED leaves the connection closed, so that a late
 *   reply is never taken for the next one's; so does a write that fails.
 *   The next zq_write or zq_query opens it again first; zq_read on a closed
 *   connection answers ZQ_CLOSED.
 * - A reply that zq_read_into left part way (ZQ_MORE) is gone on with by
 *   the next read of any kind; a zq_write or a query reads and drops its
 *   rest first.
 * - A reply ends at the block that carries the end flag; empty blocks
 *   before it are pieces like any other.
 * - A sink (zq_read_stream) may call zq_cancel, the getters (zq_timeout,
 *   zq_is_open, zq_target, zq_error_text) and zq_close on its connection;
 *   zq_close there stops the read (ZQ_CANCELLED) and frees the connection
 *   once zq_read_stream returns. Any other call on the same connection from
 *   a sink returns ZQ_BAD_ARGUMENT.
 */
#ifndef ZELQUIP_H
#define ZELQUIP_H

#include <stddef.h>

#if defined(_WIN32)
#if defined(ZELQUIP_BUILDING_LIBRARY)
#define ZQ_API __declspec(dllexport)
#else
#define ZQ_API __declspec(dllimport)
#endif
#elif defined(__GNUC__)
#define ZQ_API __attribute__((visibility("default")))
#else
#define ZQ_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define ZELQUIP_VERSION_MAJOR 0
#define ZELQUIP_VERSION_MINOR 2
#define ZELQUIP_VERSION_PATCH 0
#define ZELQUIP_VERSION_NUMBER \
    (ZELQUIP_VERSION_MAJOR * 10000 + ZELQUIP_VERSION_MINOR * 100 + ZELQUIP_VERSION_PATCH)

/* The library's version as text: "0.2.0" for this one. */
ZQ_API const char *zq_version(void);

/* The same as a number, 10000 * major + 100 * minor + patch: 200 for
 * 0.2.0 (compare it with ZELQUIP_VERSION_NUMBER, the header's). Since
 * 0.2.0. */
ZQ_API int zq_version_number(void);

typedef struct zq_connection zq_connection;

/* Results: 0 is success; the rest are failures but the last two. */
enum {
    ZQ_OK = 0,
    ZQ_BAD_ARGUMENT,  /* a null pointer, a bad size, a timeout that is not a positive
                         finite number (at most a day) */
    ZQ_BAD_ADDRESS,   /* the target is written as no host name or address
                         ("a:b:c", "[::1", port 0), or is 0.0.0.0/8 */
    ZQ_UNKNOWN_HOST,  /* the name does not resolve */
    ZQ_NO_CONNECTION, /* refused, unreachable or not accepted within the limit */
    ZQ_TIMEOUT,       /* no reply data (none, or a reply that stopped part way), no
                         answer to the name's lookup, or the instrument took
                         nothing sent, within the limit */
    ZQ_CLOSED,        /* the instrument closed or reset the connection, or it is closed */
    ZQ_PROTOCOL,      /* a header no instrument sends: the connection was out of step */
    ZQ_TOO_LONG,      /* the reply passed the caller's limit */
    ZQ_CANCELLED,     /* zq_cancel ended the wait */
    ZQ_NO_MEMORY,
    ZQ_SYSTEM, /* anything else the system reported (see zq_error_text) */
    ZQ_MORE,   /* no failure: the caller's buffer is full and bytes of the same
                  reply remain (zq_read_into, zq_query_into). Since 0.2.0. */
    ZQ_DONE    /* no failure: no address is left (zq_scan_next). Since 0.2.0. */
};

/* The result in a few words: "timeout", "closed", ... never NULL. */
ZQ_API const char *zq_result_text(int result);

/* Makes a connection to `target` without connecting it, and never blocks:
 * "host", "host:port", "192.0.2.10", "192.0.2.10:18610", "2001:db8::5" or
 * "[2001:db8::5]:18610", port 1861 when none is given. NULL on failure
 * (ZQ_BAD_ARGUMENT, ZQ_BAD_ADDRESS for a target that is written as none, or
 * ZQ_NO_MEMORY), with *result set (result may be NULL); on success *result
 * is ZQ_OK. Since 0.2.0. */
ZQ_API zq_connection *zq_new(const char *target, double timeout_seconds, int *result);

/* Connects a connection made by zq_new (ZQ_OK at once where it is open).
 * Every address of a name is tried in turn; the lookup and the attempts
 * together take at most the timeout. zq_cancel ends it at once with
 * ZQ_CANCELLED. On failure zq_error_text tells why. Since 0.2.0. */
ZQ_API int zq_connect(zq_connection *c);

/* zq_new and zq_connect in one: the connection, open; NULL on failure, with
 * *result set (result may be NULL). */
ZQ_API zq_connection *zq_open(const char *target, double timeout_seconds, int *result);

/* Closes the connection and frees it. NULL is fine. From another thread
 * while a call on c waits, it ends that wait first (see the rules above). */
ZQ_API void zq_close(zq_connection *c);

/* The limit on each wait from now on: the lookup and connection, and each
 * piece of a reply. */
ZQ_API int zq_set_timeout(zq_connection *c, double seconds);

/* The limit on each wait, in seconds; 0 for NULL. */
ZQ_API double zq_timeout(const zq_connection *c);

/* Closes the connection where it is open, and opens it again to the same
 * target. */
ZQ_API int zq_reopen(zq_connection *c);

/* Whether the connection is open now: 1 or 0 (0 for NULL). */
ZQ_API int zq_is_open(const zq_connection *c);

/* The target as it was given to zq_open; "" for NULL. */
ZQ_API const char *zq_target(const zq_connection *c);

/* Sends `length` bytes of `data` as one message, as they are (a command is
 * text ending in a line feed: zq_query adds it). Opens a closed connection
 * again first. */
ZQ_API int zq_write(zq_connection *c, const void *data, size_t length);

/* Reads one reply message, whole, into a buffer that the library allocates
 * (free it with zq_free): *reply and *length. max_bytes 0 means no limit; a
 * longer reply fails with ZQ_TOO_LONG, as soon as a header announces it. The reply is followed by a
 * NUL byte beyond *length, for convenience. On failure *reply is NULL and *length 0. */
ZQ_API int zq_read(zq_connection *c, void **reply, size_t *length, size_t max_bytes);

/* Sends `command` (text; a line feed is added when it has none), then reads
 * its reply as zq_read does. */
ZQ_API int zq_query(zq_connection *c, const char *command, void **reply, size_t *length,
                    size_t max_bytes);

/* Reads the reply's next bytes into the caller's `buffer`, waiting (each
 * piece within the timeout) until `capacity` bytes are there or the reply
 * has ended; *length is the number stored. ZQ_OK when the reply ended
 * within the buffer; ZQ_MORE when the buffer is full and bytes of the same
 * reply remain, which the next read goes on with (zq_read_into, zq_read,
 * zq_read_stream). A capacity of 0 (buffer may then be NULL) reads nothing
 * and waits only to learn which of the two it is. On failure *length is 0
 * and the connection closed, as for zq_read. Since 0.2.0. */
ZQ_API int zq_read_into(zq_connection *c, void *buffer, size_t capacity, size_t *length);

/* Sends `command` as zq_query does, then reads its reply into `buffer` as
 * zq_read_into does. Since 0.2.0. */
ZQ_API int zq_query_into(zq_connection *c, const char *command, void *buffer, size_t capacity,
                         size_t *length);

/* Receives the pieces of a reply in turn; returns 0 to go on, non-zero to
 * stop the read (which then fails with ZQ_CANCELLED). */
typedef int (*zq_sink)(void *context, const void *data, size_t length);

/* Reads one reply message of any length, handing its data to `sink` piece by
 * piece as it arrives. */
ZQ_API int zq_read_stream(zq_connection *c, zq_sink sink, void *context);

/* The data of the IEEE 488.2 block that starts a reply: "#", a digit n, n
 * digits of length, the bytes; or "#0" and the bytes to the end. A line feed
 * after the block (or ending a "#0" block) is not data. *data points into
 * `reply`. ZQ_PROTOCOL when the reply is no such block or is shorter than it
 * announces. */
ZQ_API int zq_block_data(const void *reply, size_t length, const void **data, size_t *data_length);

/* Ends the wait under way on c at once with ZQ_CANCELLED; made while no wait
 * is under way, it ends the next one that begins. From any thread, or a
 * signal handler; it leaves errno as it was. */
ZQ_API int zq_cancel(zq_connection *c);

/* Withdraws a cancel request that no wait has taken, such as one made just
 * as a call returned, so that it does not end the next call. A connection
 * that the request may have shut down already is closed (the next zq_write
 * opens it again). ZQ_OK. Since 0.2.0. */
ZQ_API int zq_cancel_withdraw(zq_connection *c);

/* The last failure of the connection in words; "" after a success and for
 * NULL. Valid until the next call on the connection (from any thread). */
ZQ_API const char *zq_error_text(const zq_connection *c);

/* Frees what the library allocated for the caller. NULL is fine. */
ZQ_API void zq_free(void *p);

/* One address of a scan that accepted a connection. */
typedef struct zq_scan_result {
    const char *address;    /* "192.0.2.10" */
    const char *identity;   /* the reply's first line; NULL when there is none */
    const char *error;      /* why there is no identity ("no reply", ...); "" when identified */
    long long milliseconds; /* from sending *IDN? to the whole reply */
} zq_scan_result;

/* Receives each result; non-zero stops the scan. The strings live until it
 * returns. */
typedef int (*zq_scan_found)(void *context, const zq_scan_result *result);

/* A scan under way, read with zq_scan_next: for callers that cannot pass a
 * function (LabVIEW, MATLAB) or would rather not. */
typedef struct zq_scan_session zq_scan_session;

/* Starts a scan of `range` in the background, as zq_scan does one. NULL on
 * failure, with *result set (ZQ_BAD_ARGUMENT, ZQ_BAD_ADDRESS, ZQ_NO_MEMORY,
 * ZQ_SYSTEM; result may be NULL); on success *result is ZQ_OK. Since
 * 0.2.0. */
ZQ_API zq_scan_session *zq_scan_start(const char *range, double timeout_seconds, int parallel,
                                      int *result);

/* Waits for the next address that accepted a connection, in address order:
 * ZQ_OK with it in *result (its strings live until the next call on the
 * session), ZQ_DONE when no address is left, ZQ_CANCELLED once
 * zq_scan_cancel was called (and from then on), ZQ_SYSTEM when the scan
 * could not go on. One thread at a time per session. Since 0.2.0. */
ZQ_API int zq_scan_next(zq_scan_session *s, zq_scan_result *result);

/* Makes the waiting or the next zq_scan_next return ZQ_CANCELLED, soon
 * (within a few hundredths of a second). From any thread, or a signal
 * handler. Since 0.2.0. */
ZQ_API int zq_scan_cancel(zq_scan_session *s);

/* Ends the scan and frees the session: probes under way are given up, and
 * it returns once the scan's threads have ended. NULL is fine. From
 * another thread while zq_scan_next waits, it ends that wait first, as
 * zq_close does. Since 0.2.0. */
ZQ_API void zq_scan_end(zq_scan_session *s);

/* Finds instruments in `range` ("A.B.C.D/P" with P from 16 to 32, or one
 * IPv4 address; the network and broadcast addresses of a /30 or larger are
 * left out): asks every address on port 1861 who it is, `parallel`
 * connections at once (0 or less: 256), each wait at most timeout_seconds.
 * Calls found(), on the calling thread, for each address that accepted a
 * connection, in address order. ZQ_OK when done, ZQ_CANCELLED when found()
 * returned non-zero, ZQ_BAD_ADDRESS for a range that is none (or reaches
 * into 0.0.0.0/8). */
ZQ_API int zq_scan(const char *range, double timeout_seconds, int parallel, zq_scan_found found,
                   void *context);

#ifdef __cplusplus
}
#endif

#endif /* ZELQUIP_H */
