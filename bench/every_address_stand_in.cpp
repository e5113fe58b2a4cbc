// A stand-in server for the exporter's benchmarks that answers on every
// loopback address at once: one UDP socket on 0.0.0.0:PORT that replies to
// each query from the address it was sent to (IP_PKTINFO), as a server of
// that address would, so that a probe of 127.x.y.z:PORT, whose socket is
// connected there, takes the reply. Prints its port, then answers until it
// is ended, with the counts USERS and MAXUSERS. With SOURCE_PORTS=FILE in
// its environment it writes each query's source port to FILE, a line each.
//
//   every-address-stand-in PORT USERS MAXUSERS
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/reply_bytes.h"

namespace {

constexpr int batch = 64;

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "Usage: %s PORT USERS MAXUSERS\n", argv[0]);
        return 2;
    }
    const std::string reply = status_reply(static_cast<std::uint8_t>(std::atoi(argv[2])),
                                           static_cast<std::uint8_t>(std::atoi(argv[3])));
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    const int on = 1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[1])));
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t length = sizeof address;
    const int buffer = 8 << 20;
    if (fd < 0 || setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer) != 0 ||
        bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::perror("every-address-stand-in");
        return 1;
    }
    std::printf("%u\n", static_cast<unsigned>(ntohs(address.sin_port)));
    std::fflush(stdout);
    const char* ports_file = std::getenv("SOURCE_PORTS");
    std::FILE* ports = ports_file != nullptr ? std::fopen(ports_file, "w") : nullptr;

    std::array<mmsghdr, batch> in{};
    std::array<mmsghdr, batch> out{};
    std::array<sockaddr_in, batch> from{};
    std::array<std::array<char, 1500>, batch> bytes{};
    std::array<iovec, batch> in_parts{};
    std::array<iovec, batch> out_parts{};
    std::array<std::array<char, CMSG_SPACE(sizeof(in_pktinfo))>, batch> in_control{};
    std::array<std::array<char, CMSG_SPACE(sizeof(in_pktinfo))>, batch> out_control{};
    while (true) {
        for (int i = 0; i < batch; ++i) {
            in_parts[i] = {bytes[i].data(), bytes[i].size()};
            in[i].msg_hdr = {};
            in[i].msg_hdr.msg_name = &from[i];
            in[i].msg_hdr.msg_namelen = sizeof from[i];
            in[i].msg_hdr.msg_iov = &in_parts[i];
            in[i].msg_hdr.msg_iovlen = 1;
            in[i].msg_hdr.msg_control = in_control[i].data();
            in[i].msg_hdr.msg_controllen = in_control[i].size();
        }
        const int got = recvmmsg(fd, in.data(), batch, MSG_WAITFORONE, nullptr);
        if (got <= 0) {
            continue;
        }
        int answers = 0;
        for (int i = 0; i < got; ++i) {
            in_pktinfo where{};
            bool found = false;
            for (cmsghdr* part = CMSG_FIRSTHDR(&in[i].msg_hdr); part != nullptr;
                 part = CMSG_NXTHDR(&in[i].msg_hdr, part)) {
                if (part->cmsg_level == IPPROTO_IP && part->cmsg_type == IP_PKTINFO) {
                    std::memcpy(&where, CMSG_DATA(part), sizeof where);
                    found = true;
                }
            }
            if (!found) {
                continue;
            }
            if (ports != nullptr) {
                std::fprintf(ports, "%u\n", static_cast<unsigned>(ntohs(from[i].sin_port)));
                std::fflush(ports);
            }
            mmsghdr& answer = out[answers];
            out_parts[answers] = {const_cast<char*>(reply.data()), reply.size()};
            answer.msg_hdr = {};
            answer.msg_hdr.msg_name = &from[i];
            answer.msg_hdr.msg_namelen = sizeof from[i];
            answer.msg_hdr.msg_iov = &out_parts[answers];
            answer.msg_hdr.msg_iovlen = 1;
            answer.msg_hdr.msg_control = out_control[answers].data();
            answer.msg_hdr.msg_controllen = out_control[answers].size();
            cmsghdr* part = CMSG_FIRSTHDR(&answer.msg_hdr);
            part->cmsg_level = IPPROTO_IP;
            part->cmsg_type = IP_PKTINFO;
            part->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
            in_pktinfo source{};
            source.ipi_spec_dst = where.ipi_addr;
            std::memcpy(CMSG_DATA(part), &source, sizeof source);
            ++answers;
        }
        if (answers > 0) {
            (void)sendmmsg(fd, out.data(), static_cast<unsigned>(answers), 0);
        }
    }
}
