// Sockets on Windows: Windows Sockets.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>
#include <mutex>
#include <set>
#include <vector>

#include "net/host_port.h"
#include "net/net.h"
#include "net/net_internal.h"

namespace net {

namespace {

thread_local int last_error = 0;

SOCKET as_socket(handle socket) { return static_cast<SOCKET>(socket); }

int note_error() {
    last_error = WSAGetLastError();
    return last_error;
}

bool is_resource_error(int code) { return code == WSAEMFILE || code == WSAENOBUFS; }

}  // namespace

bool startup(std::string* error) {
    static std::mutex guard;
    static bool started = false;
    std::lock_guard<std::mutex> lock(guard);
    if (started) {
        return true;
    }
    // Version 1.1 has every call the link makes; the Windows Sockets 2
    // library serves each of them under it.
    WSADATA reply;
    const int result = WSAStartup(0x0101, &reply);
    if (result != 0) {
        last_error = result;
        *error = "cannot start Windows Sockets (error " + std::to_string(result) + ")";
        return false;
    }
    started = true;
    return true;
}

std::uint32_t zone_index(const std::string& zone) {
    // Windows numbers its zones: "fe80::1%12".
    std::uint32_t index = 0;
    return read_zone_number(zone, &index) ? index : 0;
}

lookup_result lookup_result_of(int status) {
    if (status == 0) {
        return lookup_result::found;
    }
    return status == WSAHOST_NOT_FOUND || status == WSANO_DATA ? lookup_result::unknown
                                                               : lookup_result::failed;
}

handle open_stream(const endpoint& target) {
    const SOCKET made = socket(target.family, SOCK_STREAM, 0);
    if (made == INVALID_SOCKET) {
        note_error();
        return NONE;
    }
    // Not inherited by child processes, as on POSIX.
    SetHandleInformation(reinterpret_cast<HANDLE>(made), HANDLE_FLAG_INHERIT, 0);
    return static_cast<handle>(made);
}

bool set_nodelay(handle socket) {
    const int on = 1;
    return setsockopt(as_socket(socket), IPPROTO_TCP, TCP_NODELAY,
                      reinterpret_cast<const char*>(&on), sizeof on) == 0;
}

void set_nonblocking(handle socket, bool on) {
    u_long mode = on ? 1 : 0;
    ioctlsocket(as_socket(socket), FIONBIO, &mode);
}

bool connect_begin(handle socket, const endpoint& target) {
    if (connect(as_socket(socket), as_address(target), target.length) == 0) {
        return true;
    }
    // Under way: the wait for it tells how it ends.
    return WSAGetLastError() == WSAEWOULDBLOCK;
}

bool is_refusal(int error) { return error == WSAECONNREFUSED; }

int pending_error(handle socket) {
    int pending = 0;
    int size = sizeof pending;
    if (getsockopt(as_socket(socket), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&pending),
                   &size) != 0) {
        return note_error();
    }
    return pending;
}

bool out_of_descriptors() { return is_resource_error(last_error); }

handle listen_on(const std::string& address, std::uint16_t port, int backlog, std::string* error) {
    endpoint local;
    if (!numeric_endpoint(address, port, &local)) {
        *error = "not an IPv4 or IPv6 address";
        return NONE;
    }
    const handle made = open_stream(local);
    if (made == NONE) {
        *error = error_text();
        return NONE;
    }
    // Windows lets a second listener share a port with SO_REUSEADDR; the
    // exclusive flag keeps each address to one listener, as on POSIX.
    const BOOL on = TRUE;
    setsockopt(as_socket(made), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
               sizeof on);
    if (bind(as_socket(made), as_address(local), local.length) != 0 ||
        listen(as_socket(made), backlog) != 0) {
        note_error();
        *error = error_text();
        closesocket(as_socket(made));
        return NONE;
    }
    set_nonblocking(made, true);
    return made;
}

handle accept_from(handle listener, std::string* peer, accept_failure* failure) {
    sockaddr_storage remote{};
    int size = sizeof remote;
    const SOCKET made = accept(as_socket(listener), reinterpret_cast<sockaddr*>(&remote), &size);
    if (made == INVALID_SOCKET) {
        const int code = note_error();
        if (is_resource_error(code)) {
            *failure = accept_failure::resources;
        } else if (code == WSAENOTSOCK || code == WSAEINVAL || code == WSAEOPNOTSUPP ||
                   code == WSAEFAULT || code == WSANOTINITIALISED) {
            *failure = accept_failure::broken;
        } else {
            *failure = accept_failure::nothing;
        }
        return NONE;
    }
    *failure = accept_failure::none;
    SetHandleInformation(reinterpret_cast<HANDLE>(made), HANDLE_FLAG_INHERIT, 0);
    set_nonblocking(static_cast<handle>(made), true);
    set_nodelay(static_cast<handle>(made));
    const endpoint from =
        endpoint_of(reinterpret_cast<const sockaddr*>(&remote), static_cast<std::size_t>(size));
    const std::string text = address_text(from);
    const std::uint16_t port =
        from.family == AF_INET6 ? ntohs(reinterpret_cast<const sockaddr_in6*>(&remote)->sin6_port)
                                : ntohs(reinterpret_cast<const sockaddr_in*>(&remote)->sin_port);
    *peer = (from.family == AF_INET6 ? "[" + text + "]" : text) + ":" + std::to_string(port);
    return static_cast<handle>(made);
}

handle start_connect(const std::string& address, std::uint16_t port) {
    endpoint target;
    if (!numeric_endpoint(address, port, &target)) {
        return NONE;
    }
    const handle made = open_stream(target);
    if (made == NONE) {
        return NONE;
    }
    set_nonblocking(made, true);
    connect(as_socket(made), as_address(target), target.length);
    return made;
}

handle connect_to(const std::string& address, std::uint16_t port, int timeout_milliseconds,
                  std::string* error) {
    const handle socket = start_connect(address, port);
    if (socket == NONE) {
        *error = "cannot connect to " + address;
        return NONE;
    }
    watch entry{socket, WRITABLE, 0};
    const int ready = wait(&entry, 1, timeout_milliseconds);
    if (ready != 1 || pending_error(socket) != 0) {
        *error = "cannot connect to " + address;
        closesocket(as_socket(socket));
        return NONE;
    }
    set_nonblocking(socket, false);
    set_nodelay(socket);
    return socket;
}

int wait(watch* entries, int count, int timeout_milliseconds) {
    WSAPOLLFD on_stack[16];
    std::vector<WSAPOLLFD> on_heap;
    WSAPOLLFD* polled = on_stack;
    if (count > 16) {
        on_heap.resize(static_cast<std::size_t>(count));
        polled = on_heap.data();
    }
    for (int i = 0; i < count; ++i) {
        polled[i].fd = as_socket(entries[i].socket);
        polled[i].events = static_cast<SHORT>(((entries[i].events & READABLE) ? POLLRDNORM : 0) |
                                              ((entries[i].events & WRITABLE) ? POLLWRNORM : 0));
        polled[i].revents = 0;
    }
    // Windows has no signals to cut the wait short.
    const int ready = WSAPoll(polled, static_cast<ULONG>(count), timeout_milliseconds);
    if (ready < 0) {
        note_error();
        return -1;
    }
    for (int i = 0; i < count; ++i) {
        const SHORT happened = polled[i].revents;
        const bool broken = (happened & (POLLERR | POLLHUP | POLLNVAL)) != 0;
        entries[i].ready = static_cast<short>(((happened & POLLRDNORM) || broken ? READABLE : 0) |
                                              ((happened & POLLWRNORM) || broken ? WRITABLE : 0));
    }
    return ready;
}

long send_some(handle socket, const void* data, std::size_t length) {
    const int sent = send(as_socket(socket), static_cast<const char*>(data),
                          static_cast<int>(length > 0x7fffffff ? 0x7fffffff : length), 0);
    if (sent != SOCKET_ERROR) {
        return sent;
    }
    return note_error() == WSAEWOULDBLOCK ? WOULD_BLOCK : FAILED;
}

long send_ready(handle socket, const void* data, std::size_t length) {
    // Windows has no per-call "don't wait" flag: the socket takes the mode
    // for the one call.
    set_nonblocking(socket, true);
    const long sent = send_some(socket, data, length);
    set_nonblocking(socket, false);
    return sent;
}

long receive_some(handle socket, void* place, std::size_t length) {
    const int got = recv(as_socket(socket), static_cast<char*>(place),
                         static_cast<int>(length > 0x7fffffff ? 0x7fffffff : length), 0);
    if (got != SOCKET_ERROR) {
        return got;
    }
    return note_error() == WSAEWOULDBLOCK ? WOULD_BLOCK : FAILED;
}

long receive_ready(handle socket, void* place, std::size_t length) {
    // Windows has no per-call "don't wait" flag: look first.
    fd_set set;
    FD_ZERO(&set);
    FD_SET(as_socket(socket), &set);
    timeval now{0, 0};
    const int ready = select(0, &set, nullptr, nullptr, &now);
    if (ready < 0) {
        note_error();
        return FAILED;
    }
    if (ready == 0) {
        return WOULD_BLOCK;
    }
    return receive_some(socket, place, length);
}

void shutdown_send(handle socket) { shutdown(as_socket(socket), SD_SEND); }

void shutdown_both(handle socket) { shutdown(as_socket(socket), SD_BOTH); }

void close_socket(handle socket) { closesocket(as_socket(socket)); }

void reset_socket(handle socket) {
    const linger abort_now{1, 0};
    setsockopt(as_socket(socket), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort_now),
               sizeof abort_now);
    closesocket(as_socket(socket));
}

std::string error_text() {
    const int code = last_error;
    char text[256] = "";
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                   static_cast<DWORD>(code), 0, text, sizeof text, nullptr);
    std::string message = text;
    while (!message.empty() &&
           (message.back() == '\n' || message.back() == '\r' || message.back() == '.')) {
        message.pop_back();
    }
    return message.empty() ? "socket error " + std::to_string(code) : message;
}

// Windows can wait only on sockets, so the waker is a pair of loopback
// datagram sockets, each connected to the other: a connected datagram socket
// takes datagrams from its peer alone, so no other sender can wake it.
waker::waker() {
    std::string ignored;
    if (!startup(&ignored)) {
        return;
    }
    const SOCKET receiver = ::socket(AF_INET, SOCK_DGRAM, 0);
    const SOCKET sender = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in receiver_address{};
    receiver_address.sin_family = AF_INET;
    receiver_address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sockaddr_in sender_address = receiver_address;
    int size = sizeof(sockaddr_in);
    const bool made =
        receiver != INVALID_SOCKET && sender != INVALID_SOCKET &&
        bind(receiver, reinterpret_cast<const sockaddr*>(&receiver_address), size) == 0 &&
        bind(sender, reinterpret_cast<const sockaddr*>(&sender_address), size) == 0 &&
        getsockname(receiver, reinterpret_cast<sockaddr*>(&receiver_address), &size) == 0 &&
        (size = sizeof(sockaddr_in),
         getsockname(sender, reinterpret_cast<sockaddr*>(&sender_address), &size) == 0) &&
        connect(receiver, reinterpret_cast<const sockaddr*>(&sender_address),
                sizeof sender_address) == 0 &&
        connect(sender, reinterpret_cast<const sockaddr*>(&receiver_address),
                sizeof receiver_address) == 0;
    if (!made) {
        note_error();
        if (receiver != INVALID_SOCKET) {
            closesocket(receiver);
        }
        if (sender != INVALID_SOCKET) {
            closesocket(sender);
        }
        return;
    }
    receiver_ = static_cast<handle>(receiver);
    sender_ = static_cast<handle>(sender);
}

waker::~waker() {
    if (receiver_ != NONE) {
        closesocket(as_socket(receiver_));
    }
    if (sender_ != NONE) {
        closesocket(as_socket(sender_));
    }
}

void waker::wake() {
    const char byte = 1;
    send(as_socket(sender_), &byte, 1, 0);
}

long long milliseconds() { return static_cast<long long>(GetTickCount64()); }

namespace {

// The client's waits are select() with the one socket (a receive or a send
// that runs past its socket's own limit leaves a Windows socket unusable).

timeval as_timeval(int timeout_milliseconds) {
    timeval limit{};
    limit.tv_sec = timeout_milliseconds / 1000;
    limit.tv_usec = (timeout_milliseconds % 1000) * 1000;
    return limit;
}

enum class wait_for { reading, writing, writing_or_error };

// A shutdown does not end a select() on a socket whose connection is still
// being made: every wait looks, at least this often, at whether its socket
// has been shut down.
constexpr int LOOK_MILLISECONDS = 50;

// The sockets shut down and not yet closed, for the waits on them to see.
struct shut_sockets {
    std::mutex guard;
    std::set<handle> sockets;
};

shut_sockets& shut() {
    // Never destroyed: a wait on another thread may look at it at exit.
    static auto* made = new shut_sockets;
    return *made;
}

bool is_shut(handle socket) {
    shut_sockets& all = shut();
    const std::lock_guard<std::mutex> hold(all.guard);
    return all.sockets.count(socket) != 0;
}

// select() with the one socket, once. Windows has no signals to cut it
// short and no limit on the socket's number. 1 ready, 0 at the limit, -1 on
// failure or (waiting for writing or an error) when the error set fired.
int select_once(handle socket, wait_for what, int timeout_milliseconds) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(as_socket(socket), &set);
    fd_set errors;
    FD_ZERO(&errors);
    FD_SET(as_socket(socket), &errors);
    timeval limit = as_timeval(timeout_milliseconds);
    const int ready = select(0, what == wait_for::reading ? &set : nullptr,
                             what == wait_for::reading ? nullptr : &set,
                             what == wait_for::writing_or_error ? &errors : nullptr, &limit);
    if (ready < 0) {
        return -1;
    }
    if (ready == 0) {
        return 0;
    }
    return FD_ISSET(as_socket(socket), &set) ? 1 : -1;
}

// select() with the one socket, in slices, so that a shutdown from another
// thread ends the wait within a slice (-1, as a failed wait).
int select_one(handle socket, wait_for what, int timeout_milliseconds) {
    const long long deadline = milliseconds() + timeout_milliseconds;
    for (;;) {
        if (is_shut(socket)) {
            return -1;
        }
        const long long left = deadline - milliseconds();
        const int slice =
            left < LOOK_MILLISECONDS ? static_cast<int>(left > 0 ? left : 0) : LOOK_MILLISECONDS;
        const int ready = select_once(socket, what, slice);
        if (ready != 0 || left <= LOOK_MILLISECONDS) {
            return ready != 0 && is_shut(socket) ? -1 : ready;
        }
    }
}

}  // namespace

void end_waits(handle socket) {
    {
        shut_sockets& all = shut();
        const std::lock_guard<std::mutex> hold(all.guard);
        all.sockets.insert(socket);
    }
    shutdown_both(socket);
}

void close_client(handle socket) {
    {
        // The number may be given to a new socket once this one is closed.
        shut_sockets& all = shut();
        const std::lock_guard<std::mutex> hold(all.guard);
        all.sockets.erase(socket);
    }
    close_socket(socket);
}

int wait_connected(handle socket, int timeout_milliseconds, bool watch_errors) {
    // Windows makes a socket writable only once its connection is made; a
    // refusal shows in the error set alone, which only a wait that watches
    // errors sees: the other runs to its limit.
    const int ready = select_one(
        socket, watch_errors ? wait_for::writing_or_error : wait_for::writing, timeout_milliseconds);
    if (ready >= 0) {
        return ready;
    }
    return is_refusal(pending_error(socket)) ? REFUSED : -1;
}

int wait_readable(handle socket, int timeout_milliseconds) {
    return select_one(socket, wait_for::reading, timeout_milliseconds);
}

long send_within(handle socket, const void* data, std::size_t length, int timeout_milliseconds) {
    // A blocking send on Windows returns only once all its bytes are taken,
    // however long that is: the wait for room is select()'s, and the send
    // itself, made without blocking, takes what there is room for.
    const long long deadline = milliseconds() + timeout_milliseconds;
    for (;;) {
        const long long left = deadline - milliseconds();
        const int ready =
            select_one(socket, wait_for::writing, left > 0 ? static_cast<int>(left) : 0);
        if (ready == 0) {
            return TIMED_OUT;
        }
        if (ready < 0) {
            return FAILED;
        }
        const long sent = send_ready(socket, data, length);
        // Room that went between the wait and the send: wait again.
        if (sent != WOULD_BLOCK) {
            return sent < 0 ? FAILED : sent;
        }
    }
}

bool set_receive_limit(handle, int) {
    // Every receive waits with select(): a receive that runs past
    // SO_RCVTIMEO leaves a Windows socket unusable.
    return true;
}

long receive_within(handle socket, void* place, std::size_t length, int timeout_milliseconds) {
    const int ready = select_one(socket, wait_for::reading, timeout_milliseconds);
    if (ready == 0) {
        return TIMED_OUT;
    }
    if (ready < 0) {
        return FAILED;
    }
    const long got = receive_some(socket, place, length);
    return got < 0 ? FAILED : got;
}

}  // namespace net
