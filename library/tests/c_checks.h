/* Checks of the C interface, written in C and compiled as C; the test that
 * drives them gives them instruments on loopback. Each returns 0 when every
 * check holds, or the line of the first that does not (after printing it
 * on standard error). */
#ifndef ZELQUIP_C_CHECKS_H
#define ZELQUIP_C_CHECKS_H

#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* For the checks' own files: returns the line of a check that does not
 * hold, after printing it. */
#define CHECK(condition)                                                                  \
    do {                                                                                  \
        if (!(condition)) {                                                               \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            return __LINE__;                                                              \
        }                                                                                 \
    } while (0)

/* `target` is the simulator, whose identity is `identity` (with its line
 * feed) and whose WAV:DATA? reply is a block of `points` bytes. */
int check_simulator(const char *target, const char *identity, unsigned long points);

/* Null pointers, bad sizes and bad timeouts: ZQ_BAD_ARGUMENT, no crash. */
int check_misuse(const char *target);

/* Opening what is not there: `refused` has nothing listening. */
int check_opening(const char *refused);

/* A read of a connection the instrument closed, and what follows it. */
int check_closed(const char *target);

/* A reply longer than the caller's limit, and the next query after it. */
int check_too_long(const char *target);

/* A scan of `range`, in which only `answering` (the simulator, with
 * `identity` as its first line) accepts connections. */
int check_scan(const char *range, const char *answering, const char *identity);

/* A name whose lookup finds nothing: ZQ_UNKNOWN_HOST within the limit
 * (half a second). */
int check_unknown_host(const char *name);

/* A name whose lookups get no answer, opened many times over: each open
 * ends within its limit as ZQ_TIMEOUT, the later ones saying that earlier
 * lookups are still unanswered, and the process holds no more than a
 * bounded number of threads for them (where the system tells). */
int check_lookups_bounded(const char *name);

/* `target`, run where the system refuses something (every socket() fails:
 * ZQ_SYSTEM): zq_open answers `expected`. */
int check_open_fails(const char *target, int expected);

/* Reads into the caller's buffer from the simulator at `target`: every
 * capacity on a text and a block reply, a reply half read and then gone on
 * with or dropped, misuse and a closed connection. */
int check_read_into(const char *target);

/* zq_new of good and bad targets (no traffic), and zq_connect's failures in
 * words: `refused` has nothing listening, `unanswering` never answers. */
int check_new_and_connect(const char *refused, const char *unanswering);

/* zq_scan_start and zq_scan_next over `range`: the rows, one a line
 * ("ADDRESS IDENTITY" or "ADDRESS (ERROR)"), are `expected`; misuse, and a
 * cancel before the first wait. */
int check_scan_next(const char *range, const char *expected);

/* zq_cancel from another thread ends a zq_connect to `unanswering` at once
 * (POSIX threads: not in the Windows build). */
int check_connect_cancel(const char *unanswering);

/* A scan of `range`, where `answering` is the only instrument and every
 * other address is silent: zq_scan_cancel from another thread ends the
 * wait at once, zq_scan_end ends it in the middle, also while another
 * thread waits in zq_scan_next (POSIX threads). */
int check_scan_cancel(const char *range, const char *answering);

/* `command`'s reply from `target`, read a byte at a time: `expected`. */
int check_pieces(const char *target, const char *command, const char *expected);

#ifdef __cplusplus
}
#endif

#endif
