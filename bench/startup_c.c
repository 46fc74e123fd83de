/* The peer of the start-up rows: a program that only opens a file and
 * closes it.   startup_c FILE */
#include <fcntl.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    int fd = argc > 1 ? open(argv[1], O_RDONLY) : -1;
    if (fd >= 0)
        close(fd);
    return fd >= 0 ? 0 : 1;
}
