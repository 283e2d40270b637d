// Sockets for the simulator and the test helpers on Windows.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <mutex>

#include "net.h"

namespace net {

namespace {

// The WSAGetLastError code of the most recent accept_from, 0 after a success; one value for the
// whole process, read by out_of_descriptors.
int last_accept_error = 0;

// INVALID_SOCKET has all bits set, which is -1 as an intptr_t, the same value as NONE.
SOCKET as_socket(handle socket) { return static_cast<SOCKET>(socket); }

bool make_address(const std::string& text, std::uint16_t port, sockaddr_in* address) {
    *address = sockaddr_in{};
    address->sin_family = AF_INET;
    address->sin_port = htons(port);
    return inet_pton(AF_INET, text.c_str(), &address->sin_addr) == 1;
}

// FIONBIO with 1 makes calls on the socket return WSAEWOULDBLOCK instead of blocking; 0 restores
// blocking mode.
void set_nonblocking(SOCKET socket, bool on) {
    u_long mode = on ? 1 : 0;
    ioctlsocket(socket, FIONBIO, &mode);
}

void set_nodelay(SOCKET socket) {
    const BOOL on = TRUE;
    setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
}

}  // namespace

bool startup(std::string* error) {
    // call_once runs WSAStartup a single time per process, even when several threads call startup
    // together; the static result keeps its outcome, so each later call reports that same success
    // or failure.
    static std::once_flag once;
    static int result = 0;
    std::call_once(once, [] {
        WSADATA reply;
        result = WSAStartup(MAKEWORD(2, 2), &reply);
    });
    if (result != 0) {
        *error = "cannot start Windows Sockets (error " + std::to_string(result) + ")";
        return false;
    }
    return true;
}

handle listen_on(const std::string& address, std::uint16_t port, int backlog, std::string* error) {
    sockaddr_in local{};
    if (!make_address(address, port, &local)) {
        *error = "not an IPv4 address";
        return NONE;
    }
    // The socket starts blocking and is made non-blocking only after listen has succeeded.
    const SOCKET made = socket(AF_INET, SOCK_STREAM, 0);
    if (made == INVALID_SOCKET) {
        *error = error_text();
        return NONE;
    }
    // Windows lets a second listener share a port with SO_REUSEADDR; the
    // exclusive flag keeps each address to one listener, as on POSIX.
    const BOOL on = TRUE;
    setsockopt(made, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
               sizeof on);
    if (bind(made, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
        listen(made, backlog) != 0) {
        *error = error_text();
        closesocket(made);
        return NONE;
    }
    // Non-blocking, so an accept with nothing waiting returns WSAEWOULDBLOCK at once instead of
    // stalling.
    set_nonblocking(made, true);
    return static_cast<handle>(made);
}

handle accept_from(handle listener, std::string* peer) {
    sockaddr_in remote{};
    int size = sizeof remote;
    const SOCKET made = accept(as_socket(listener), reinterpret_cast<sockaddr*>(&remote), &size);
    if (made == INVALID_SOCKET) {
        last_accept_error = WSAGetLastError();
        return NONE;
    }
    last_accept_error = 0;
    // Set explicitly on each accepted socket, so its mode does not depend on the listener's.
    set_nonblocking(made, true);
    set_nodelay(made);
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &remote.sin_addr, text, sizeof text);
    *peer = std::string(text) + ":" + std::to_string(ntohs(remote.sin_port));
    return static_cast<handle>(made);
}

bool out_of_descriptors() {
    // WSAEMFILE (too many sockets) and WSAENOBUFS (no buffer space) both mean there is no room for
    // another connection.
    return last_accept_error == WSAEMFILE || last_accept_error == WSAENOBUFS;
}

handle start_connect(const std::string& address, std::uint16_t port) {
    sockaddr_in target{};
    if (!make_address(address, port, &target)) {
        return NONE;
    }
    const SOCKET made = socket(AF_INET, SOCK_STREAM, 0);
    if (made == INVALID_SOCKET) {
        return NONE;
    }
    set_nonblocking(made, true);
    // A non-blocking connect normally reports WSAEWOULDBLOCK; the outcome is read later through
    // SO_ERROR once the socket is writable, so the result is not checked here.
    connect(made, reinterpret_cast<const sockaddr*>(&target), sizeof target);
    return static_cast<handle>(made);
}

handle connect_to(const std::string& address, std::uint16_t port, int timeout_milliseconds,
                  std::string* error) {
    const handle socket = start_connect(address, port);
    if (socket == NONE) {
        *error = "cannot connect to " + address;
        return NONE;
    }
    watch entry{socket, WRITABLE, 0};
    int pending = 0;
    int size = sizeof pending;
    // Succeeds only when the socket turned writable within the timeout and SO_ERROR holds no
    // pending error; a timeout, a failed wait and a refused connection all give the same message.
    if (wait(&entry, 1, timeout_milliseconds) != 1 ||
        getsockopt(as_socket(socket), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&pending),
                   &size) != 0 ||
        pending != 0) {
        *error = "cannot connect to " + address;
        closesocket(as_socket(socket));
        return NONE;
    }
    // Back to blocking, as the header promises for connect_to.
    set_nonblocking(as_socket(socket), false);
    set_nodelay(as_socket(socket));
    return socket;
}

int wait(watch* entries, int count, int timeout_milliseconds) {
    WSAPOLLFD polled[16];
    // Up to 16 entries fit the fixed array; more fail with -1 without waiting.
    if (count > 16) {
        return -1;
    }
    for (int i = 0; i < count; ++i) {
        polled[i].fd = as_socket(entries[i].socket);
        polled[i].events = static_cast<SHORT>(((entries[i].events & READABLE) ? POLLRDNORM : 0) |
                                              ((entries[i].events & WRITABLE) ? POLLWRNORM : 0));
        polled[i].revents = 0;
    }
    // The timeout goes straight to WSAPoll, where -1 waits without limit.
    const int ready = WSAPoll(polled, static_cast<ULONG>(count), timeout_milliseconds);
    for (int i = 0; i < count; ++i) {
        const SHORT happened = polled[i].revents;
        // Errors, hang-ups and invalid sockets set both READABLE and WRITABLE, so a connect that
        // failed wakes a WRITABLE waiter, which then reads the reason from SO_ERROR.
        const bool broken = (happened & (POLLERR | POLLHUP | POLLNVAL)) != 0;
        entries[i].ready = static_cast<short>(((happened & POLLRDNORM) || broken ? READABLE : 0) |
                                              ((happened & POLLWRNORM) || broken ? WRITABLE : 0));
    }
    return ready < 0 ? -1 : ready;
}

long send_some(handle socket, const void* data, std::size_t length) {
    // send takes an int length, so a request above 0x7fffffff bytes is cut to that many for this
    // one call; the caller sees a partial count and sends the rest on the next call.
    const int sent = send(as_socket(socket), static_cast<const char*>(data),
                          static_cast<int>(length > 0x7fffffff ? 0x7fffffff : length), 0);
    if (sent != SOCKET_ERROR) {
        return sent;
    }
    // WSAEWOULDBLOCK means a non-blocking socket has no room just now; every other error,
    // including a reset by the peer, is FAILED.
    return WSAGetLastError() == WSAEWOULDBLOCK ? WOULD_BLOCK : FAILED;
}

long receive_some(handle socket, void* place, std::size_t length) {
    const int got = recv(as_socket(socket), static_cast<char*>(place),
                         static_cast<int>(length > 0x7fffffff ? 0x7fffffff : length), 0);
    // recv returns 0 on the peer's orderly close, which passes through as the header's "peer
    // closed".
    if (got != SOCKET_ERROR) {
        return got;
    }
    return WSAGetLastError() == WSAEWOULDBLOCK ? WOULD_BLOCK : FAILED;
}

void shutdown_send(handle socket) { shutdown(as_socket(socket), SD_SEND); }

void close_socket(handle socket) { closesocket(as_socket(socket)); }

void reset_socket(handle socket) {
    const linger abort_now{1, 0};
    setsockopt(as_socket(socket), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort_now),
               sizeof abort_now);
    closesocket(as_socket(socket));
}

std::string error_text() {
    // Read first, before any other call can replace the code.
    const int code = WSAGetLastError();
    char text[256] = "";
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                   static_cast<DWORD>(code), 0, text, sizeof text, nullptr);
    std::string message = text;
    // System messages end with a period and a line break; trimming them lets the text sit inside
    // longer messages such as "cannot listen on ...: " followed by it.
    while (!message.empty() &&
           (message.back() == '\n' || message.back() == '\r' || message.back() == '.')) {
        message.pop_back();
    }
    // When the system has no text for the code, the message falls back to "socket error " and the
    // number.
    return message.empty() ? "socket error " + std::to_string(code) : message;
}

waker::waker() {
    std::string ignored;
    // startup is guarded by call_once, so this costs nothing when sockets are already started and
    // lets a waker be built before anyone else has started them; its failure is ignored here.
    startup(&ignored);
    receiver_ = static_cast<handle>(::socket(AF_INET, SOCK_DGRAM, 0));
    sender_ = static_cast<handle>(::socket(AF_INET, SOCK_DGRAM, 0));
    sockaddr_in local{};
    make_address("127.0.0.1", 0, &local);
    bind(as_socket(receiver_), reinterpret_cast<const sockaddr*>(&local), sizeof local);
    int size = sizeof local;
    // Port 0 let the system choose; getsockname reads the choice back so the sender can connect to
    // it.
    getsockname(as_socket(receiver_), reinterpret_cast<sockaddr*>(&local), &size);
    connect(as_socket(sender_), reinterpret_cast<const sockaddr*>(&local), sizeof local);
}

waker::~waker() {
    closesocket(as_socket(receiver_));
    closesocket(as_socket(sender_));
}

void waker::wake() {
    const char byte = 1;
    // Nothing here reads the byte, so the receiver stays readable for every later wait.
    send(as_socket(sender_), &byte, 1, 0);
}

}  // namespace net
