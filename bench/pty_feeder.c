/* A target that costs nothing: plays back replies recorded from the
 * simulated target, so that a link benchmark times the host alone.
 *
 *   pty_feeder SCRIPT
 *
 * SCRIPT holds steps, each a little-endian u64 `after`, a u64 length and
 * that many bytes: once the host has written `after` bytes in all, the
 * step's bytes are written back. The whole script is read before the
 * pseudo-terminal opens; "pty PATH" on standard output announces it. The
 * feeder serves until standard input closes, then prints "host BYTES
 * expected EXPECTED" and exits 0 when every step was played and the host
 * wrote exactly what it wrote while recording.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

struct step {
    uint64_t after;
    uint64_t length;
    const unsigned char *bytes;
};

static uint64_t u64le(const unsigned char *p)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: pty_feeder SCRIPT\n");
        return 2;
    }
    FILE *f = fopen(argv[1], "rb");
    if (!f) {
        perror(argv[1]);
        return 2;
    }
    fseek(f, 0, SEEK_END);
    long size = ftell(f);
    fseek(f, 0, SEEK_SET);
    unsigned char *script = malloc(size > 0 ? (size_t)size : 1);
    if (!script || fread(script, 1, (size_t)size, f) != (size_t)size) {
        fprintf(stderr, "cannot read %s\n", argv[1]);
        return 2;
    }
    fclose(f);

    size_t count = 0, room = 64;
    struct step *steps = malloc(room * sizeof *steps);
    for (long at = 0; at + 16 <= size;) {
        if (count == room)
            steps = realloc(steps, (room *= 2) * sizeof *steps);
        steps[count].after = u64le(script + at);
        steps[count].length = u64le(script + at + 8);
        steps[count].bytes = script + at + 16;
        at += 16 + (long)steps[count].length;
        if (at > size) {
            fprintf(stderr, "script cut short\n");
            return 2;
        }
        count++;
    }
    uint64_t expected = count ? steps[count - 1].after : 0;

    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) || unlockpt(master)) {
        perror("pty");
        return 2;
    }
    const char *name = ptsname(master);
    /* Our own slave descriptor keeps the line up while the host opens and
     * closes it. */
    int slave = open(name, O_RDWR | O_NOCTTY);
    struct termios t;
    if (slave < 0 || tcgetattr(slave, &t)) {
        perror(name);
        return 2;
    }
    cfmakeraw(&t);
    tcsetattr(slave, TCSANOW, &t);
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    printf("pty %s\n", name);
    fflush(stdout);

    static unsigned char in[1 << 16];
    uint64_t received = 0;
    size_t next = 0;      /* step being written or waited for */
    uint64_t written = 0; /* bytes of steps[next] already written */
    int input_open = 1;
    while (input_open) {
        int sending = next < count && received >= steps[next].after;
        struct pollfd p[2] = {{master, POLLIN | (sending ? POLLOUT : 0), 0}, {0, POLLIN, 0}};
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            perror("poll");
            return 2;
        }
        if (p[1].revents) {
            ssize_t n = read(0, in, sizeof in);
            if (n <= 0)
                input_open = 0;
        }
        if (p[0].revents & POLLIN) {
            ssize_t n = read(master, in, sizeof in);
            if (n > 0)
                received += (uint64_t)n;
        }
        while (next < count && received >= steps[next].after) {
            ssize_t n = write(master, steps[next].bytes + written, steps[next].length - written);
            if (n < 0) {
                if (errno == EAGAIN || errno == EINTR)
                    break;
                perror("write");
                return 2;
            }
            written += (uint64_t)n;
            if (written == steps[next].length) {
                next++;
                written = 0;
            }
        }
    }
    printf("host %llu expected %llu\n", (unsigned long long)received, (unsigned long long)expected);
    close(slave);
    close(master);
    return next == count && received == expected ? 0 : 1;
}
