/* The checks that need a second thread, with POSIX threads (on Windows,
 * MinGW-w64's). */
#define _POSIX_C_SOURCE 200809L

#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "c_checks.h"
#include "zelquip.h"

/* Generous: a cancel ends a wait within milliseconds as a rule, and the
 * waits here would otherwise last a minute. */
#define AT_ONCE_SECONDS 2.0

static double now_seconds(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)now.tv_sec + (double)now.tv_nsec / 1e9;
}

static void pause_seconds(double seconds) {
    struct timespec pause;
    pause.tv_sec = (time_t)seconds;
    pause.tv_nsec = (long)((seconds - (double)pause.tv_sec) * 1e9);
    nanosleep(&pause, NULL);
}

struct later {
    double after_seconds;
    zq_connection *connection; /* zq_cancel this */
    zq_scan_session *scan;     /* zq_scan_cancel this */
    double done_at;
};

static void *cancel_later(void *argument) {
    struct later *job = (struct later *)argument;
    pause_seconds(job->after_seconds);
    job->done_at = now_seconds();
    if (job->connection != NULL) {
        zq_cancel(job->connection);
    }
    if (job->scan != NULL) {
        zq_scan_cancel(job->scan);
    }
    return NULL;
}

struct waiting_next {
    zq_scan_session *scan;
    int result;
};

static void *next_of_scan(void *argument) {
    struct waiting_next *job = (struct waiting_next *)argument;
    zq_scan_result row;
    job->result = zq_scan_next(job->scan, &row);
    return NULL;
}

int check_connect_cancel(const char *unanswering) {
    int result = -1;
    pthread_t thread;
    struct later job;
    double ended;
    zq_connection *c = zq_new(unanswering, 60.0, &result);
    CHECK(c != NULL);
    memset(&job, 0, sizeof job);
    job.after_seconds = 0.2;
    job.connection = c;
    CHECK(pthread_create(&thread, NULL, cancel_later, &job) == 0);
    CHECK(zq_connect(c) == ZQ_CANCELLED);
    ended = now_seconds();
    pthread_join(thread, NULL);
    CHECK(ended - job.done_at < AT_ONCE_SECONDS);
    CHECK(zq_is_open(c) == 0 && strlen(zq_error_text(c)) > 0);
    zq_close(c);
    return 0;
}

int check_scan_cancel(const char *range, const char *answering) {
    int result = -1;
    pthread_t thread;
    struct later job;
    struct waiting_next waiting;
    zq_scan_result row;
    double started;
    /* The range's other addresses never answer, so each of their probes
     * would wait out the minute. */
    zq_scan_session *s = zq_scan_start(range, 60.0, 0, &result);
    CHECK(s != NULL);
    /* The instrument's row first, then a wait that the cancel ends. */
    CHECK(zq_scan_next(s, &row) == ZQ_OK && strcmp(row.address, answering) == 0);
    memset(&job, 0, sizeof job);
    job.after_seconds = 0.2;
    job.scan = s;
    CHECK(pthread_create(&thread, NULL, cancel_later, &job) == 0);
    CHECK(zq_scan_next(s, &row) == ZQ_CANCELLED);
    CHECK(now_seconds() - job.done_at < AT_ONCE_SECONDS);
    pthread_join(thread, NULL);
    CHECK(zq_scan_next(s, &row) == ZQ_CANCELLED);
    started = now_seconds();
    zq_scan_end(s);
    CHECK(now_seconds() - started < AT_ONCE_SECONDS);

    /* Ended in the middle, with no cancel first. */
    s = zq_scan_start(range, 60.0, 0, &result);
    CHECK(s != NULL);
    CHECK(zq_scan_next(s, &row) == ZQ_OK && strcmp(row.address, answering) == 0);
    started = now_seconds();
    zq_scan_end(s);
    CHECK(now_seconds() - started < AT_ONCE_SECONDS);

    /* Ended from this thread while another waits in zq_scan_next: that
     * wait ends, and the session goes once it has returned. */
    s = zq_scan_start(range, 60.0, 0, &result);
    CHECK(s != NULL);
    CHECK(zq_scan_next(s, &row) == ZQ_OK);
    waiting.scan = s;
    waiting.result = -1;
    CHECK(pthread_create(&thread, NULL, next_of_scan, &waiting) == 0);
    pause_seconds(0.2);
    started = now_seconds();
    zq_scan_end(s);
    CHECK(now_seconds() - started < AT_ONCE_SECONDS);
    pthread_join(thread, NULL);
    CHECK(waiting.result == ZQ_CANCELLED);
    return 0;
}
