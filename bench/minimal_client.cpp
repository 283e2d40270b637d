// The least a client can do for the identification query: a blocking
// connect, one send, one read. The floor that zelquip is measured against.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc < 2) {
        return 2;
    }
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(1861);
    if (inet_pton(AF_INET, argv[1], &target.sin_addr) != 1) {
        return 2;
    }
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
        return 1;
    }
    const char request[] = "\x81\x01\x00\x00\x00\x00\x00\x06*idn?\n";
    if (send(fd, request, sizeof request - 1, 0) != static_cast<ssize_t>(sizeof request - 1)) {
        return 1;
    }
    char reply[520] = {};
    const ssize_t got = recv(fd, reply, sizeof reply - 1, 0);
    close(fd);
    if (got < 8) {
        return 1;
    }
    std::printf("Scope's reply: %s\n", reply + 8);
    return 0;
}
