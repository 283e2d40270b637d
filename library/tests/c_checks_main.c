/* The C checks as a program of their own: for the Windows build run under
 * Wine, c_checks_main TARGET IDENTITY POINTS REFUSED, where TARGET is a
 * simulator with that identity (without its line feed) and waveform length,
 * and REFUSED has nothing listening; c_checks_main unknown-host NAME, run
 * where the name cannot be found; c_checks_main lookups-bounded NAME, run
 * where lookups get no answer; c_checks_main connect-cancel UNANSWERING,
 * where UNANSWERING never answers a connection; and c_checks_main
 * open-fails TARGET RESULT.
 * Exit status 0 when every check holds. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "c_checks.h"

int main(int argc, char **argv) {
    char identity[512];
    if (argc == 4 && strcmp(argv[1], "open-fails") == 0) {
        if (check_open_fails(argv[2], atoi(argv[3])) != 0) {
            return 1;
        }
        puts("every check holds");
        return 0;
    }
    if (argc == 3 && strcmp(argv[1], "unknown-host") == 0) {
        if (check_unknown_host(argv[2]) != 0) {
            return 1;
        }
        puts("every check holds");
        return 0;
    }
    if (argc == 3 && strcmp(argv[1], "connect-cancel") == 0) {
        if (check_connect_cancel(argv[2]) != 0) {
            return 1;
        }
        puts("every check holds");
        return 0;
    }
    if (argc == 3 && strcmp(argv[1], "lookups-bounded") == 0) {
        if (check_lookups_bounded(argv[2]) != 0) {
            return 1;
        }
        puts("every check holds");
        return 0;
    }
    if (argc != 5 || strlen(argv[2]) + 2 > sizeof identity) {
        fprintf(stderr,
                "usage: c_checks_main TARGET IDENTITY POINTS REFUSED\n"
                "       c_checks_main unknown-host NAME\n"
                "       c_checks_main lookups-bounded NAME\n"
                "       c_checks_main connect-cancel UNANSWERING\n"
                "       c_checks_main open-fails TARGET RESULT\n");
        return 2;
    }
    snprintf(identity, sizeof identity, "%s\n", argv[2]);
    if (check_simulator(argv[1], identity, strtoul(argv[3], NULL, 10)) != 0 ||
        check_misuse(argv[1]) != 0 || check_opening(argv[4]) != 0 ||
        check_read_into(argv[1]) != 0) {
        return 1;
    }
    puts("every check holds");
    return 0;
}
