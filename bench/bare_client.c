/* The floor for one query: only the successful exchange (socket, connect,
 * send, wait, receive, check, print), with no checks a real tool needs. */
#include <arpa/inet.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc != 3) {
        return 2;
    }
    struct sockaddr_in server;
    memset(&server, 0, sizeof server);
    server.sin_family = AF_INET;
    server.sin_port = htons((unsigned short)atoi(argv[2]));
    inet_pton(AF_INET, argv[1], &server.sin_addr);

    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0 || connect(fd, (struct sockaddr*)&server, sizeof server) != 0 ||
        send(fd, "BNXI", 4, 0) != 4) {
        return 1;
    }
    struct pollfd watched = {fd, POLLIN, 0};
    unsigned char reply[1500];
    if (poll(&watched, 1, 10000) != 1) {
        return 1;
    }
    ssize_t length = recv(fd, reply, sizeof reply, 0);
    if (length < 12 || memcmp(reply, "BNXR", 4) != 0) {
        return 1;
    }
    printf("users:%u maxusers:%u\n", reply[10], reply[11]);
    return 0;
}
