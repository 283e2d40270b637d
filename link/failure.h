// Every way in which a link operation fails, in one table: the notice that
// reports it, the result a caller of the C interface gets, the reason a scan
// shows and the words of the consoles. Each program takes what it needs
// from here, so a new failure is added in one place.
#pragma once

/// What a failure means to a program that uses the link: the results of
/// the C interface (zelquip.h lists them in this order), with their words.
/// The last two are no failures: a read that filled the caller's buffer
/// with bytes of the reply still to come, and a scan with no address left.
// clang-format off
#define LINK_RESULTS(X)                      \
    X(ok, "ok")                              \
    X(bad_argument, "bad argument")          \
    X(bad_address, "bad address")            \
    X(unknown_host, "unknown host")          \
    X(no_connection, "no connection")        \
    X(timeout, "timeout")                    \
    X(closed, "closed")                      \
    X(protocol, "protocol error")            \
    X(too_long, "reply too long")            \
    X(cancelled, "cancelled")                \
    X(no_memory, "out of memory")            \
    X(system, "system error")                \
    X(more, "more to read")                  \
    X(done, "done")
// clang-format on

enum class link_result : int {
#define LINK_RESULT_NAME(name, words) name,
    LINK_RESULTS(LINK_RESULT_NAME)
#undef LINK_RESULT_NAME
};

/// The result's words ("timeout", "closed", ...); "unknown result" for a
/// number that is none.
const char* link_result_words(int result);

// Each failure: its name; the text of its notice (nullptr where the text
// carries a value, given where it is raised); the caption ("" where it raises
// no notice); its result; why a scan says an address gave no identity; and
// how the consoles say it in a line of their own (nullptr: the notice's
// text; "%g" stands for the wait limit in seconds).
// clang-format off
#define LINK_FAILURES(X)                                                                     \
    X(none, "", "", ok, "", nullptr)                                                         \
    /* no connection is open (no notice) */                                                  \
    X(not_open, "no connection is open", "", closed, "closed", nullptr)                      \
    /* a connection is open already (no notice) */                                           \
    X(already_open, "a connection is open already", "", system, "bad reply", nullptr)        \
    /* a null or negative argument (no notice) */                                            \
    X(bad_argument, "bad argument", "", bad_argument, "bad reply", nullptr)                  \
    /* the sockets environment cannot be started */                                          \
    X(startup, "Unable to initialize the Windows socket environment.", "ERROR", system,      \
      "bad reply", nullptr)                                                                  \
    /* the address is written as none (see link_connect), or is 0.0.0.0/8 */                    \
    X(bad_address, "Bad server address", "ERROR", bad_address, "bad reply", nullptr)         \
    /* the host name does not resolve */                                                     \
    X(unknown_host, nullptr, "ERROR", unknown_host, "bad reply", nullptr)                    \
    /* the host name's lookup got no answer within the wait limit */                         \
    X(lookup_timeout, nullptr, "TIMEOUT", timeout, "bad reply", nullptr)                     \
    /* no socket could be made (as a rule: out of descriptors) */                            \
    X(no_socket, "Unable to create client's socket.", "ERROR", system, "bad reply", nullptr) \
    /* TCP_NODELAY cannot be set */                                                          \
    X(no_nodelay, "Unable to set socket option to TCP_NODELAY", "ERROR", system,             \
      "bad reply", nullptr)                                                                  \
    /* not accepted within the wait limit, or refused */                                     \
    X(no_connection, nullptr, "TIMEOUT", no_connection, "bad reply", nullptr)                \
    /* a block's header could not be sent */                                                 \
    X(send_header, "Unable to send header info to the server.", "ERROR", closed, "closed",   \
      "the instrument closed the connection")                                                \
    /* a block's data could not be sent */                                                   \
    X(send_data, "Unable to send data to the server.", "ERROR", closed, "closed",            \
      "the instrument closed the connection")                                                \
    /* the instrument took no byte of a block within the wait limit */                       \
    X(send_timeout, nullptr, "ERROR", timeout, "not reading",                                \
      "the instrument took nothing sent within %g s")                                        \
    /* no reply began within the wait limit */                                               \
    X(read_timeout, nullptr, "Read timeout", timeout, "no reply", "no reply within %g s")    \
    /* the instrument closed or reset the connection before the reply */                     \
    X(closed, "Unable to receive header info from the server.", "ERROR", closed, "closed",   \
      "the instrument closed the connection")                                                \
    /* a header did not come whole (close, reset or stall in it) */                          \
    X(receive_header, "Unable to receive header info from the server.", "ERROR", closed,     \
      "reply cut short", nullptr)                                                            \
    /* a header no instrument sends: negative length, no data flag */                        \
    X(bad_header, "Unable to receive header info from the server.", "ERROR", protocol,       \
      "bad reply", nullptr)                                                                  \
    /* a block's data did not come whole */                                                  \
    X(receive_data, "Unable to receive data from the server.", "ERROR", closed,              \
      "reply cut short", nullptr)                                                            \
    /* a reply begun stopped, the connection up, for the wait limit (the header's */         \
    /* or the data's notice text is given) */                                                \
    X(reply_stalled, nullptr, "ERROR", timeout, "reply cut short",                           \
      "the reply stopped part way for %g s")                                                 \
    /* a header announced more than the caller takes (no notice) */                          \
    X(too_long, "the reply is longer than the limit", "", too_long, "reply too long",        \
      nullptr)                                                                               \
    /* a warning: the reply was cut to the buffer (the read succeeded) */                    \
    X(buffer_too_small, nullptr, "ERROR", ok, "", nullptr)                                   \
    /* less than 64 bytes of room were left while more data was due */                       \
    X(buffer_needs_room, nullptr, "ERROR", system, "bad reply", nullptr)                     \
    /* the caller's sink stopped the read (no notice) */                                     \
    X(stopped, "the reader stopped the reply", "", cancelled, "reply too long", nullptr)     \
    /* link_cancel_request ended the wait (no notice) */                                     \
    X(cancelled, "the wait was cancelled", "", cancelled, "reply too slow", "given up")
// clang-format on

enum class link_failure : int {
#define LINK_FAILURE_NAME(name, text, caption, result, scan_reason, description) name,
    LINK_FAILURES(LINK_FAILURE_NAME)
#undef LINK_FAILURE_NAME
};

/// What the table says of one failure.
struct link_failure_facts {
    const char* text;         // nullptr where the text carries a value
    const char* caption;      // "" where the failure raises no notice
    link_result result;       // for the C interface
    const char* scan_reason;  // why a scan has no identity for the address
    const char* description;  // nullptr: the failure's text; "%g": the limit
};

/// The table's row for `failure`.
const link_failure_facts& link_facts(link_failure failure);
