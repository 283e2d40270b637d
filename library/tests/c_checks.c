/*
 * Checks of the C interface written in C. Each takes its target from the caller and returns 0 once
 * every CHECK on its way has held. They cover a connection's life: open, query, write and read,
 * blocks, reads in pieces and into the caller's buffer, cancel, limits and reopening. They also
 * cover misuse with null and out-of-range arguments, the results and words of failures to open or
 * look up a name, and scans in one call and by session. The sinks and row callbacks count or keep
 * what they are handed, and their return value decides whether the read or scan goes on.
 */
#include "c_checks.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "zelquip.h"

/* What a stream sink has been handed: bytes in all, and how many calls. */
struct counted {
    size_t bytes;
    int pieces;
};

/* Returns 0 so that the read goes on to the end of the reply. */
static int count_piece(void *context, const void *data, size_t length) {
    struct counted *seen = (struct counted *)context;
    (void)data;
    seen->bytes += length;
    seen->pieces += 1;
    return 0;
}

/* Nonzero on the first piece: the read then ends as ZQ_CANCELLED with the connection closed. */
static int stop_at_once(void *context, const void *data, size_t length) {
    (void)context;
    (void)data;
    (void)length;
    return 1;
}

int check_simulator(const char *target, const char *identity, unsigned long points) {
    int result = -1;
    void *reply = NULL;
    size_t length = 0;
    const void *data = NULL;
    size_t data_length = 0;
    struct counted seen = {0, 0};
    zq_connection *c = zq_open(target, 3.0, &result);
    CHECK(c != NULL && result == ZQ_OK);
    CHECK(zq_is_open(c) == 1);
    CHECK(strcmp(zq_target(c), target) == 0);
    /* A new connection's failure words are an empty string, not NULL. */
    CHECK(strcmp(zq_error_text(c), "") == 0);

    /* A query: the line feed added, the reply NUL-terminated beyond it. */
    CHECK(zq_query(c, "*IDN?", &reply, &length, 0) == ZQ_OK);
    CHECK(length == strlen(identity) && memcmp(reply, identity, length) == 0);
    /* The reply carries a NUL one past its length, so it can be used as a C string. */
    CHECK(((const char *)reply)[length] == '\0');
    zq_free(reply);

    /* A write and a read, as given. */
    CHECK(zq_write(c, "*IDN?\n", 6) == ZQ_OK);
    /* zq_write sends the bytes as given, so the line feed is part of the 6. */
    CHECK(zq_read(c, &reply, &length, 0) == ZQ_OK);
    CHECK(length == strlen(identity));
    zq_free(reply);

    /* A waveform: its block's data. */
    CHECK(zq_query(c, "WAV:DATA?", &reply, &length, 0) == ZQ_OK);
    CHECK(zq_block_data(reply, length, &data, &data_length) == ZQ_OK);
    CHECK(data_length == points);
    /* zq_block_data points into the reply past the block header, so the data starts after the
       reply's first byte. */
    CHECK((const char *)data > (const char *)reply);
    zq_free(reply);

    /* The same piece by piece. */
    CHECK(zq_write(c, "WAV:DATA?\n", 10) == ZQ_OK);
    CHECK(zq_read_stream(c, count_piece, &seen) == ZQ_OK);
    /* The stream hands over the block's header too, so it has more bytes than `points`. */
    CHECK(seen.bytes > points && seen.pieces >= 1);

    /* A sink that stops the read ends it as cancelled, the connection closed;
     * the next query opens it again. */
    CHECK(zq_write(c, "WAV:DATA?\n", 10) == ZQ_OK);
    CHECK(zq_read_stream(c, stop_at_once, NULL) == ZQ_CANCELLED);
    CHECK(zq_is_open(c) == 0);
    /* The query reopens the connection that the stopped stream closed. */
    CHECK(zq_query(c, "*IDN?", &reply, &length, 0) == ZQ_OK);
    CHECK(length == strlen(identity));
    zq_free(reply);

    /* A cancel made while no wait is under way ends the next one. */
    CHECK(zq_cancel(c) == ZQ_OK);
    /* The cancel was made with no wait under way, and it ends this query; the reply and length are
       left NULL and 0. */
    CHECK(zq_query(c, "*IDN?", &reply, &length, 0) == ZQ_CANCELLED);
    CHECK(reply == NULL && length == 0);
    /* The cancel is used up, so the next query goes through. */
    CHECK(zq_query(c, "*IDN?", &reply, &length, 0) == ZQ_OK);
    zq_free(reply);

    /* 0.5 is exact in binary, so the timeout it reads back can be compared with ==. */
    CHECK(zq_set_timeout(c, 0.5) == ZQ_OK && zq_timeout(c) == 0.5);
    CHECK(zq_reopen(c) == ZQ_OK && zq_is_open(c) == 1);
    zq_close(c);
    return 0;
}

int check_misuse(const char *target) {
    int result = -1;
    void *reply = NULL;
    size_t length = 0;
    const void *data = NULL;
    size_t data_length = 0;
    zq_connection *c = NULL;
    /* Zero, a negative, 86401 s (one past a day), both infinities and NaN are all refused. */
    const double bad_timeouts[] = {0.0, -1.0, 86401.0, HUGE_VAL, -HUGE_VAL, NAN};
    size_t i;

    CHECK(zq_open(NULL, 3.0, &result) == NULL && result == ZQ_BAD_ARGUMENT);
    for (i = 0; i < sizeof bad_timeouts / sizeof bad_timeouts[0]; ++i) {
        /* Reset each time, so that a result left from the last round cannot pass. */
        result = -1;
        CHECK(zq_open(target, bad_timeouts[i], &result) == NULL && result == ZQ_BAD_ARGUMENT);
    }
    CHECK(zq_open(NULL, 3.0, NULL) == NULL);
    zq_close(NULL);
    CHECK(zq_set_timeout(NULL, 1.0) == ZQ_BAD_ARGUMENT);
    CHECK(zq_reopen(NULL) == ZQ_BAD_ARGUMENT);
    CHECK(zq_write(NULL, "x", 1) == ZQ_BAD_ARGUMENT);
    CHECK(zq_read(NULL, &reply, &length, 0) == ZQ_BAD_ARGUMENT);
    CHECK(zq_query(NULL, "*IDN?", &reply, &length, 0) == ZQ_BAD_ARGUMENT);
    CHECK(zq_read_stream(NULL, count_piece, NULL) == ZQ_BAD_ARGUMENT);
    CHECK(zq_cancel(NULL) == ZQ_BAD_ARGUMENT);
    /* On NULL these calls give neutral values (0, 0.0 and "") rather than results. */
    CHECK(zq_is_open(NULL) == 0 && zq_timeout(NULL) == 0.0);
    CHECK(strcmp(zq_error_text(NULL), "") == 0 && strcmp(zq_target(NULL), "") == 0);
    CHECK(zq_block_data(NULL, 0, &data, &data_length) == ZQ_BAD_ARGUMENT);
    zq_free(NULL);

    c = zq_open(target, 3.0, &result);
    CHECK(c != NULL);
    for (i = 0; i < sizeof bad_timeouts / sizeof bad_timeouts[0]; ++i) {
        CHECK(zq_set_timeout(c, bad_timeouts[i]) == ZQ_BAD_ARGUMENT);
    }
    /* A refused timeout leaves the one given at open. */
    CHECK(zq_timeout(c) == 3.0);
    CHECK(zq_write(c, NULL, 5) == ZQ_BAD_ARGUMENT);
    /* 1 << 31 is one past the 0x7fffffff bytes that a write takes; the length is refused before
       the one byte of data could be overrun. */
    CHECK(zq_write(c, "x", (size_t)1 << 31) == ZQ_BAD_ARGUMENT);
    CHECK(strlen(zq_error_text(c)) > 0);
    CHECK(zq_read(c, NULL, &length, 0) == ZQ_BAD_ARGUMENT);
    CHECK(zq_read(c, &reply, NULL, 0) == ZQ_BAD_ARGUMENT);
    CHECK(zq_query(c, NULL, &reply, &length, 0) == ZQ_BAD_ARGUMENT);
    CHECK(zq_read_stream(c, NULL, NULL) == ZQ_BAD_ARGUMENT);
    /* None of the refused calls closed the connection. */
    CHECK(zq_is_open(c) == 1);
    zq_close(c);

    /* Blocks: what is one, and what is not. */
    CHECK(zq_block_data("#15hello\n", 9, &data, &data_length) == ZQ_OK && data_length == 5);
    CHECK(zq_block_data("#15hello", 8, &data, &data_length) == ZQ_OK && data_length == 5);
    CHECK(zq_block_data("#0abc\n", 6, &data, &data_length) == ZQ_OK && data_length == 3);
    /* Short data, bytes other than a line feed after the data, a count that is not a digit, a
       count with no length digits, and no '#' at all. */
    CHECK(zq_block_data("#15hel", 6, &data, &data_length) == ZQ_PROTOCOL);
    CHECK(zq_block_data("#15helloXY", 10, &data, &data_length) == ZQ_PROTOCOL);
    CHECK(zq_block_data("#x5hello", 8, &data, &data_length) == ZQ_PROTOCOL);
    CHECK(zq_block_data("#2", 2, &data, &data_length) == ZQ_PROTOCOL);
    CHECK(zq_block_data("hello", 5, &data, &data_length) == ZQ_PROTOCOL);
    CHECK(strcmp(zq_result_text(ZQ_TIMEOUT), "timeout") == 0);
    /* Result codes out of range still get text. */
    CHECK(zq_result_text(-5) != NULL && zq_result_text(1000) != NULL);
    return 0;
}

int check_opening(const char *refused) {
    static const char *const bad[] = {"a:b:c", "[::1", "127.0.0.1:0", "", "0.0.0.1", "127.1"};
    int result = -1;
    size_t i;
    for (i = 0; i < sizeof bad / sizeof bad[0]; ++i) {
        result = -1;
        CHECK(zq_open(bad[i], 1.0, &result) == NULL && result == ZQ_BAD_ADDRESS);
    }
    /* `refused` is a port where nothing listens. */
    CHECK(zq_open(refused, 1.0, &result) == NULL && result == ZQ_NO_CONNECTION);
    return 0;
}

int check_closed(const char *target) {
    int result = -1;
    void *reply = NULL;
    size_t length = 0;
    zq_connection *c = zq_open(target, 3.0, &result);
    CHECK(c != NULL);
    /* The simulator resets the connection after the query. */
    CHECK(zq_query(c, "*IDN?", &reply, &length, 0) == ZQ_CLOSED);
    CHECK(zq_is_open(c) == 0);
    /* A read does not open the connection again, so it stays ZQ_CLOSED. */
    CHECK(zq_read(c, &reply, &length, 0) == ZQ_CLOSED);
    CHECK(strlen(zq_error_text(c)) > 0);
    zq_close(c);
    return 0;
}

int check_too_long(const char *target) {
    int result = -1;
    void *reply = NULL;
    size_t length = 0;
    zq_connection *c = zq_open(target, 3.0, &result);
    CHECK(c != NULL);
    /* A 100-byte cap refuses the waveform and closes the connection, since the rest of the reply
       was never read. */
    CHECK(zq_query(c, "WAV:DATA?", &reply, &length, 100) == ZQ_TOO_LONG);
    CHECK(reply == NULL && length == 0 && zq_is_open(c) == 0);
    /* "1\n" is well under the cap, and the query opens the connection again. */
    CHECK(zq_query(c, "*OPC?", &reply, &length, 100) == ZQ_OK);
    CHECK(length == 2 && memcmp(reply, "1\n", 2) == 0);
    zq_free(reply);
    zq_close(c);
    return 0;
}

/* `stop_after` counts rows; 0 never stops. The strings are copied because a row's strings belong
   to the session and change with the next row. */
struct seen_rows {
    int rows;
    int stop_after; /* 0: never */
    char address[64];
    char identity[256];
};

static int keep_row(void *context, const zq_scan_result *result) {
    struct seen_rows *seen = (struct seen_rows *)context;
    seen->rows += 1;
    snprintf(seen->address, sizeof seen->address, "%s", result->address);
    snprintf(seen->identity, sizeof seen->identity, "%s",
             result->identity != NULL ? result->identity : "(none)");
    /* Nonzero once `stop_after` rows are in, which ends zq_scan as ZQ_CANCELLED. */
    return seen->stop_after != 0 && seen->rows >= seen->stop_after;
}

int check_scan(const char *range, const char *answering, const char *identity) {
    struct seen_rows seen;
    memset(&seen, 0, sizeof seen);
    /* A parallel of 0 means the session's default. */
    CHECK(zq_scan(range, 1.0, 0, keep_row, &seen) == ZQ_OK);
    CHECK(seen.rows == 1);
    CHECK(strcmp(seen.address, answering) == 0);
    CHECK(strcmp(seen.identity, identity) == 0);

    memset(&seen, 0, sizeof seen);
    seen.stop_after = 1;
    /* The callback stops at the first row, so the scan ends cancelled with one row. */
    CHECK(zq_scan(answering, 1.0, 4, keep_row, &seen) == ZQ_CANCELLED);
    CHECK(seen.rows == 1);

    /* A /31, the loopback /8 and a name are not taken as ranges. */
    CHECK(zq_scan("0.0.0.0/31", 1.0, 0, keep_row, &seen) == ZQ_BAD_ADDRESS);
    CHECK(zq_scan("127.0.0.0/8", 1.0, 0, keep_row, &seen) == ZQ_BAD_ADDRESS);
    CHECK(zq_scan("scope.lab", 1.0, 0, keep_row, &seen) == ZQ_BAD_ADDRESS);
    CHECK(zq_scan(NULL, 1.0, 0, keep_row, &seen) == ZQ_BAD_ARGUMENT);
    CHECK(zq_scan(range, 1.0, 0, NULL, &seen) == ZQ_BAD_ARGUMENT);
    CHECK(zq_scan(range, 0.0, 0, keep_row, &seen) == ZQ_BAD_ARGUMENT);
    return 0;
}

int check_unknown_host(const char *name) {
    int result = -1;
    char words[256];
    zq_connection *c;
    /* zq_open keeps no words once it fails. */
    CHECK(zq_open(name, 0.5, &result) == NULL);
    CHECK(result == ZQ_UNKNOWN_HOST);
    CHECK(strcmp(zq_result_text(result), "unknown host") == 0);
    /* In two steps the connection keeps the failure's words. */
    c = zq_new(name, 0.5, &result);
    CHECK(c != NULL && result == ZQ_OK);
    CHECK(zq_connect(c) == ZQ_UNKNOWN_HOST);
    snprintf(words, sizeof words, "Unknown host: %s", name);
    CHECK(strcmp(zq_error_text(c), words) == 0);
    CHECK(zq_is_open(c) == 0);
    zq_close(c);
    return 0;
}

int check_new_and_connect(const char *refused, const char *unanswering) {
    /* The trailing-dot name, bare and bracketed IPv6, and the leading zero in "01861" are all
       accepted. */
    static const char *const good[] = {
        "scope-3.lab", "scope-3.lab.",        "192.0.2.10", "192.0.2.10:18610",
        "2001:db8::5", "[2001:db8::5]:18610", "[::1]",      "localhost:01861"};
    static const char *const bad[] = {"",           "a:b:c",   "[::1",      "[::1]x",   "host:0",
                                      "host:65536", "0.1.2.3", "1.2.3.4.5", "scope lab"};
    static const double bad_timeouts[] = {0.0, -1.0, 86401.0};
    size_t i;
    int result = -1;
    char words[256];
    zq_connection *c;
    /* Made without a connection, and without a byte sent or a name looked
     * up: none of these is ever connected. */
    for (i = 0; i < sizeof good / sizeof good[0]; ++i) {
        result = -1;
        c = zq_new(good[i], 3.0, &result);
        CHECK(c != NULL && result == ZQ_OK);
        CHECK(zq_is_open(c) == 0 && strcmp(zq_target(c), good[i]) == 0);
        CHECK(zq_timeout(c) == 3.0 && strcmp(zq_error_text(c), "") == 0);
        zq_close(c);
    }
    for (i = 0; i < sizeof bad / sizeof bad[0]; ++i) {
        result = -1;
        CHECK(zq_new(bad[i], 3.0, &result) == NULL);
        if (result != ZQ_BAD_ADDRESS) {
            fprintf(stderr, "target \"%s\": result %d\n", bad[i], result);
        }
        CHECK(result == ZQ_BAD_ADDRESS);
    }
    for (i = 0; i < sizeof bad_timeouts / sizeof bad_timeouts[0]; ++i) {
        CHECK(zq_new("scope-3.lab", bad_timeouts[i], &result) == NULL);
        CHECK(result == ZQ_BAD_ARGUMENT);
    }
    /* sqrt(-1.0) is NaN. */
    CHECK(zq_new("scope-3.lab", sqrt(-1.0), &result) == NULL && result == ZQ_BAD_ARGUMENT);
    CHECK(zq_new(NULL, 3.0, &result) == NULL && result == ZQ_BAD_ARGUMENT);
    CHECK(zq_new(NULL, 3.0, NULL) == NULL);

    /* Each failure to connect in its own words. */
    c = zq_new(refused, 0.5, &result);
    CHECK(c != NULL);
    CHECK(zq_connect(c) == ZQ_NO_CONNECTION && zq_is_open(c) == 0);
    /* The words must match exactly, the target included. */
    snprintf(words, sizeof words, "Unable to make connection to IP:%s (refused)", refused);
    CHECK(strcmp(zq_error_text(c), words) == 0);
    zq_close(c);
    c = zq_new(unanswering, 0.5, &result);
    CHECK(c != NULL);
    CHECK(zq_connect(c) == ZQ_NO_CONNECTION && zq_is_open(c) == 0);
    snprintf(words, sizeof words, "Unable to make connection to IP:%s (no answer within 0.5 s)",
             unanswering);
    CHECK(strcmp(zq_error_text(c), words) == 0);
    zq_close(c);
    return 0;
}

/* The threads of this process, where /proc tells; -1 where it does not. */
static int thread_count(void) {
    char line[256];
    int threads = -1;
    FILE *status = fopen("/proc/self/status", "r");
    if (status == NULL) {
        return -1;
    }
    while (fgets(line, sizeof line, status) != NULL) {
        /* atoi skips the tab after "Threads:". */
        if (strncmp(line, "Threads:", 8) == 0) {
            threads = atoi(line + 8);
        }
    }
    fclose(status);
    return threads;
}

int check_lookups_bounded(const char *name) {
    char other[300];
    int i;
    int result = -1;
    int threads;
    zq_connection *c;
    /* Many opens of one name whose lookup hangs join one lookup: a name
     * that resolves is still looked up (localhost, from the hosts file; the
     * connection to its port 9 may then be refused). */
    for (i = 0; i < 40; ++i) {
        c = zq_new(name, 0.05, &result);
        CHECK(c != NULL);
        CHECK(zq_connect(c) == ZQ_TIMEOUT);
        zq_close(c);
    }
    c = zq_new("localhost:9", 2.0, &result);
    CHECK(c != NULL);
    result = zq_connect(c);
    /* localhost's port 9 may be refused; either result shows that its name still resolved. */
    CHECK(result == ZQ_OK || result == ZQ_NO_CONNECTION);
    zq_close(c);
    /* Lookups of different names, left without an answer, are bounded. */
    for (i = 0; i < 100; ++i) {
        /* `other` has room for "n99." ahead of a name of up to 295 bytes. */
        snprintf(other, sizeof other, "n%d.%s", i, name);
        c = zq_new(other, 0.02, &result);
        CHECK(c != NULL);
        CHECK(zq_connect(c) == ZQ_TIMEOUT);
        /* By the last name the words say that earlier lookups are still unanswered. */
        if (i == 99) {
            CHECK(strstr(zq_error_text(c), "still unanswered") != NULL);
        }
        zq_close(c);
    }
    threads = thread_count();
    printf("threads: %d\n", threads);
    /* The lookups left behind and the main thread, with room for the
     * runtime's own. */
    CHECK(threads <= 32 + 8);
    return 0;
}

int check_open_fails(const char *target, int expected) {
    int result = -1;
    CHECK(zq_open(target, 1.0, &result) == NULL);
    CHECK(result == expected);
    return 0;
}

/* Reads the rest of the reply under way into `place` `step` bytes at a
 * time (0: all at once), adding to *have; the result of the last read. */
static int read_in_steps(zq_connection *c, char *place, size_t room, size_t step, size_t *have) {
    int result = ZQ_MORE;
    while (result == ZQ_MORE) {
        size_t got = 0;
        /* It asks for `step` bytes or the room left, whichever is less: with room 100, have 98 and
           step 7, it asks for 2. */
        size_t ask = step == 0 || step > room - *have ? room - *have : step;
        result = zq_read_into(c, place + *have, ask, &got);
        if (got > ask) {
            return ZQ_SYSTEM;
        }
        *have += got;
        /* ZQ_MORE with fewer bytes than asked means the buffer was not full, which is not allowed. */
        if (result == ZQ_MORE && got != ask) {
            return ZQ_SYSTEM; /* MORE is only for a full buffer */
        }
    }
    return result;
}

int check_read_into(const char *target) {
    static const char *const commands[] = {"*IDN?", "WAV:DATA?"};
    /* 0 stands for the reply's own length; 1 byte at a time only for the
     * short one. */
    static const size_t capacities[] = {0, 1, 7, 0, 100000};
    size_t k;
    size_t i;
    int result = -1;
    char *place = NULL;
    zq_connection *c = zq_open(target, 3.0, &result);
    CHECK(c != NULL);
    CHECK(zq_version_number() == ZELQUIP_VERSION_NUMBER);
    CHECK(strcmp(zq_result_text(ZQ_MORE), "more to read") == 0);
    CHECK(strcmp(zq_result_text(ZQ_DONE), "done") == 0);
    for (k = 0; k < sizeof commands / sizeof commands[0]; ++k) {
        void *whole = NULL;
        size_t whole_length = 0;
        size_t got = 0;
        CHECK(zq_query(c, commands[k], &whole, &whole_length, 0) == ZQ_OK);
        CHECK(whole_length > 1);
        /* 100000 bytes of room past the reply, so the largest step always fits. */
        place = (char *)malloc(whole_length + 100000);
        CHECK(place != NULL);

        /* Capacity 0 reads nothing and tells that the reply has bytes. */
        CHECK(zq_query_into(c, commands[k], NULL, 0, &got) == ZQ_MORE && got == 0);
        got = 0;
        CHECK(read_in_steps(c, place, whole_length + 100000, 0, &got) == ZQ_OK);
        CHECK(got == whole_length && memcmp(place, whole, got) == 0);

        for (i = 0; i < sizeof capacities / sizeof capacities[0]; ++i) {
            size_t step = capacities[i] == 0 ? whole_length : capacities[i];
            if (step == 1 && whole_length > 4096) {
                continue;
            }
            got = 0;
            CHECK(zq_write(c, commands[k], strlen(commands[k])) == ZQ_OK);
            CHECK(read_in_steps(c, place, whole_length + 100000, step, &got) == ZQ_OK);
            CHECK(got == whole_length && memcmp(place, whole, got) == 0);
            CHECK(strcmp(zq_error_text(c), "") == 0);
        }

        /* A reply longer than the buffer: its first bytes, and ZQ_MORE. */
        CHECK(zq_query_into(c, commands[k], place, whole_length - 1, &got) == ZQ_MORE);
        /* One byte short: the first bytes and ZQ_MORE. The next query drops the unread byte. */
        CHECK(got == whole_length - 1 && memcmp(place, whole, got) == 0);
        /* The exact length: ZQ_OK. */
        CHECK(zq_query_into(c, commands[k], place, whole_length, &got) == ZQ_OK);
        CHECK(got == whole_length && memcmp(place, whole, got) == 0);

        /* Half read, then the rest by the other reads. */
        CHECK(zq_query_into(c, commands[k], place, 1, &got) == ZQ_MORE && got == 1);
        {
            void *rest = NULL;
            size_t rest_length = 0;
            CHECK(zq_read(c, &rest, &rest_length, 0) == ZQ_OK);
            CHECK(rest_length == whole_length - 1);
            CHECK(memcmp(rest, (const char *)whole + 1, rest_length) == 0);
            zq_free(rest);
        }
        {
            struct counted seen = {0, 0};
            /* Here zq_read_stream takes the same rest. */
            CHECK(zq_query_into(c, commands[k], place, 1, &got) == ZQ_MORE);
            CHECK(zq_read_stream(c, count_piece, &seen) == ZQ_OK);
            CHECK(seen.bytes == whole_length - 1);
        }
        free(place);
        zq_free(whole);
    }

    /* A reply left half read is dropped by the next query: the block's late
     * bytes are never the identity's. */
    {
        char first[16];
        size_t got = 0;
        void *reply = NULL;
        size_t length = 0;
        /* A reply starting with '#' here would be the old block's late bytes; the write that
           begins the next query drops them first. */
        CHECK(zq_query_into(c, "WAV:DATA?", first, sizeof first, &got) == ZQ_MORE);
        CHECK(zq_query(c, "*IDN?", &reply, &length, 0) == ZQ_OK);
        CHECK(length > 0 && ((const char *)reply)[0] != '#');
        zq_free(reply);
        CHECK(zq_query_into(c, "WAV:DATA?", first, sizeof first, &got) == ZQ_MORE);
        CHECK(zq_write(c, "*IDN?\n", 6) == ZQ_OK);
        CHECK(zq_read(c, &reply, &length, 0) == ZQ_OK);
        CHECK(length > 0 && ((const char *)reply)[0] != '#');
        zq_free(reply);
    }

    /* Misuse, and a closed connection. */
    {
        char one;
        size_t got = 5;
        /* `got` is set to 0 even when the connection is NULL. */
        CHECK(zq_read_into(NULL, &one, 1, &got) == ZQ_BAD_ARGUMENT && got == 0);
        CHECK(zq_read_into(c, NULL, 1, &got) == ZQ_BAD_ARGUMENT);
        CHECK(zq_read_into(c, &one, 1, NULL) == ZQ_BAD_ARGUMENT);
        CHECK(zq_query_into(c, NULL, &one, 1, &got) == ZQ_BAD_ARGUMENT);
        CHECK(zq_query_into(NULL, "*IDN?", &one, 1, &got) == ZQ_BAD_ARGUMENT);
        CHECK(zq_is_open(c) == 1);
        zq_close(c);
        /* zq_new leaves the connection unopened, and a read does not open it. */
        c = zq_new(target, 1.0, &result);
        CHECK(c != NULL);
        CHECK(zq_read_into(c, &one, 1, &got) == ZQ_CLOSED && got == 0);
        CHECK(strlen(zq_error_text(c)) > 0);
        zq_close(c);
    }
    return 0;
}

int check_pieces(const char *target, const char *command, const char *expected) {
    int result = -1;
    char place[256];
    size_t got = 0;
    size_t expected_length = strlen(expected);
    size_t have = 0;
    zq_connection *c = zq_open(target, 3.0, &result);
    CHECK(c != NULL && expected_length < sizeof place);
    /* The first byte by itself, then one byte at a time. */
    CHECK(zq_query_into(c, command, place, 1, &got) == ZQ_MORE && got == 1);
    have = 1;
    CHECK(read_in_steps(c, place, sizeof place, 1, &have) == ZQ_OK);
    CHECK(have == expected_length && memcmp(place, expected, have) == 0);
    zq_close(c);
    return 0;
}

/* One line a result, "ADDRESS IDENTITY" or "ADDRESS (ERROR)", added to
 * `text`; ZQ_OK when it fits. */
static int add_row(char *text, size_t size, const zq_scan_result *row) {
    size_t used = strlen(text);
    int wrote;
    if (row->identity != NULL) {
        wrote = snprintf(text + used, size - used, "%s %s\n", row->address, row->identity);
    } else {
        wrote = snprintf(text + used, size - used, "%s (%s)\n", row->address, row->error);
    }
    /* snprintf returns the length it wanted, so a result of the room or more means the row was cut
       short. */
    return wrote > 0 && (size_t)wrote < size - used ? ZQ_OK : ZQ_SYSTEM;
}

int check_scan_next(const char *range, const char *expected) {
    char rows[4096] = "";
    zq_scan_result row;
    int result = -1;
    int next;
    zq_scan_session *s = zq_scan_start(range, 0.5, 0, &result);
    CHECK(s != NULL && result == ZQ_OK);
    /* Rows come in address order, so their lines can be compared as one text. */
    while ((next = zq_scan_next(s, &row)) == ZQ_OK) {
        CHECK(add_row(rows, sizeof rows, &row) == ZQ_OK);
        CHECK(row.milliseconds >= 0);
    }
    CHECK(next == ZQ_DONE);
    /* Once done, the session stays done. */
    CHECK(zq_scan_next(s, &row) == ZQ_DONE);
    if (strcmp(rows, expected) != 0) {
        fprintf(stderr, "scan rows:\n%s-- expected:\n%s", rows, expected);
    }
    CHECK(strcmp(rows, expected) == 0);
    zq_scan_end(s);

    /* Misuse. */
    CHECK(zq_scan_start(NULL, 0.5, 0, &result) == NULL && result == ZQ_BAD_ARGUMENT);
    CHECK(zq_scan_start(range, 0.0, 0, &result) == NULL && result == ZQ_BAD_ARGUMENT);
    CHECK(zq_scan_start("127.0.0.0/8", 0.5, 0, &result) == NULL && result == ZQ_BAD_ADDRESS);
    /* A NULL result pointer is allowed. */
    CHECK(zq_scan_start("0.0.0.0/30", 0.5, 0, NULL) == NULL);
    CHECK(zq_scan_next(NULL, &row) == ZQ_BAD_ARGUMENT);
    CHECK(zq_scan_cancel(NULL) == ZQ_BAD_ARGUMENT);
    zq_scan_end(NULL);

    /* Cancelled before the first wait: no row, and cancelled from then on. */
    s = zq_scan_start(range, 0.5, 4, &result);
    CHECK(s != NULL);
    CHECK(zq_scan_cancel(s) == ZQ_OK);
    /* Cancelled before any wait: no row, and every later call also gives ZQ_CANCELLED. */
    CHECK(zq_scan_next(s, &row) == ZQ_CANCELLED);
    CHECK(zq_scan_next(s, &row) == ZQ_CANCELLED);
    zq_scan_end(s);
    return 0;
}
