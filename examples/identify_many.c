/* identify_many TARGET...: asks every instrument at once, each from a thread
 * of its own, who it is, and prints "TARGET: IDENTITY" for each in the order
 * given, or "TARGET: failure: why". A target is "host", "host:port", an IPv4
 * or IPv6 address. Exit status 0 when every one answered, 1 otherwise. */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <zelquip.h>

struct answer {
    const char *target;
    char text[1024]; /* the identity, or why there is none */
    int identified;
};

/* The identity's first line, with every control byte and backslash written
 * as an escape: the instrument chose these bytes, not the terminal's owner. */
static void keep_escaped(char *to, size_t room, const char *from, size_t length) {
    size_t at = 0;
    size_t i;
    for (i = 0; i < length && from[i] != '\n' && from[i] != '\r'; ++i) {
        const unsigned char byte = (unsigned char)from[i];
        const int plain = byte >= 0x20 && byte < 0x7f && byte != '\\';
        if (at + 5 >= room) {
            break;
        }
        if (plain) {
            to[at++] = (char)byte;
        } else if (byte == '\\') {
            to[at++] = '\\';
            to[at++] = '\\';
        } else {
            at += (size_t)snprintf(to + at, room - at, "\\x%02x", byte);
        }
    }
    to[at] = '\0';
}

static void *identify(void *argument) {
    struct answer *result = (struct answer *)argument;
    int status = ZQ_OK;
    void *reply = NULL;
    size_t length = 0;
    zq_connection *c = zq_open(result->target, 3.0, &status);
    if (c == NULL) {
        snprintf(result->text, sizeof result->text, "%s", zq_result_text(status));
        return NULL;
    }
    status = zq_query(c, "*IDN?", &reply, &length, 4096);
    if (status == ZQ_OK) {
        keep_escaped(result->text, sizeof result->text, (const char *)reply, length);
        result->identified = 1;
    } else {
        snprintf(result->text, sizeof result->text, "%s: %s", zq_result_text(status),
                 zq_error_text(c));
    }
    zq_free(reply);
    zq_close(c);
    return NULL;
}

int main(int argc, char **argv) {
    struct answer *answers;
    pthread_t *askers;
    int *started;
    int all = 1;
    int i;
    if (argc < 2) {
        fprintf(stderr, "usage: identify_many TARGET...\n");
        return 2;
    }
    answers = calloc((size_t)argc, sizeof *answers);
    askers = calloc((size_t)argc, sizeof *askers);
    started = calloc((size_t)argc, sizeof *started);
    if (answers == NULL || askers == NULL || started == NULL) {
        fprintf(stderr, "identify_many: out of memory\n");
        return 1;
    }
    for (i = 1; i < argc; ++i) {
        answers[i].target = argv[i];
        started[i] = pthread_create(&askers[i], NULL, identify, &answers[i]) == 0;
        if (!started[i]) {
            identify(&answers[i]);
        }
    }
    for (i = 1; i < argc; ++i) {
        if (started[i]) {
            pthread_join(askers[i], NULL);
        }
        printf("%s: %s\n", answers[i].target, answers[i].text);
        all = all && answers[i].identified;
    }
    free(answers);
    free(askers);
    free(started);
    return all ? 0 : 1;
}
