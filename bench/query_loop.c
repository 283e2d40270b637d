/* The C interface's own loop, for the Python module's benchmark to measure
 * itself against: COUNT queries on one connection, then the seconds they
 * took on standard output.
 *
 *   query_loop ADDRESS COUNT [COMMAND]
 */
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "zelquip.h"

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: query_loop ADDRESS COUNT [COMMAND]\n");
        return 2;
    }
    const long count = atol(argv[2]);
    const char* command = argc > 3 ? argv[3] : "*OPC?";
    int result = 0;
    zq_connection* c = zq_open(argv[1], 3, &result);
    if (c == NULL) {
        fprintf(stderr, "query_loop: %s\n", zq_result_text(result));
        return 1;
    }
    const double start = now();
    for (long i = 0; i < count; ++i) {
        void* reply = NULL;
        size_t length = 0;
        result = zq_query(c, command, &reply, &length, 0);
        zq_free(reply);
        if (result != ZQ_OK) {
            fprintf(stderr, "query_loop: %s\n", zq_error_text(c));
            zq_close(c);
            return 1;
        }
    }
    printf("%.6f\n", now() - start);
    zq_close(c);
    return 0;
}
