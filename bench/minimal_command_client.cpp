// The least a client can do for a script of short commands: one blocking
// connection, each command sent as one block with one send call, each reply
// read and written to standard output, flushed at once. The floor that
// zelquip -f is measured against.
//
//   minimal_command_client ADDRESS FILE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

bool receive_exactly(int fd, char* place, std::size_t length) {
    while (length > 0) {
        const ssize_t got = recv(fd, place, length, 0);
        if (got <= 0) {
            return false;
        }
        place += got;
        length -= static_cast<std::size_t>(got);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        return 2;
    }
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(1861);
    if (inet_pton(AF_INET, argv[1], &target.sin_addr) != 1) {
        return 2;
    }
    std::ifstream file(argv[2]);
    std::vector<std::string> commands;
    for (std::string line; std::getline(file, line);) {
        commands.push_back(line + "\n");
    }
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
        return 1;
    }
    std::string block;
    std::vector<char> reply;
    for (const std::string& command : commands) {
        const auto length = static_cast<std::uint32_t>(command.size());
        block.assign({'\x81', '\x01', '\0', '\0', static_cast<char>(length >> 24),
                      static_cast<char>(length >> 16), static_cast<char>(length >> 8),
                      static_cast<char>(length)});
        block += command;
        if (send(fd, block.data(), block.size(), 0) != static_cast<ssize_t>(block.size())) {
            return 1;
        }
        if (command.find('?') == std::string::npos) {
            continue;
        }
        for (bool end = false; !end;) {
            unsigned char header[8];
            if (!receive_exactly(fd, reinterpret_cast<char*>(header), sizeof header)) {
                return 1;
            }
            end = (header[0] & 1) != 0;
            const std::uint32_t data = (std::uint32_t{header[4]} << 24) |
                                       (std::uint32_t{header[5]} << 16) |
                                       (std::uint32_t{header[6]} << 8) | header[7];
            reply.resize(data);
            if (!receive_exactly(fd, reply.data(), data)) {
                return 1;
            }
            std::fwrite(reply.data(), 1, data, stdout);
        }
        std::fflush(stdout);
    }
    close(fd);
    return 0;
}
