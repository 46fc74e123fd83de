/* The peer of lcrc: zlib's crc32 over a file read in 1 MiB pieces, printed
 * as lcrc prints it. The buffer starts on a 64-byte line, or OFFSET bytes
 * past one (the kernel's copy into it is slower there on some processors).
 *   zlib_crc FILE [OFFSET] */
#include <stdio.h>
#include <stdlib.h>
#include <zlib.h>

int main(int argc, char **argv)
{
    if (argc != 2 && argc != 3) {
        fprintf(stderr, "usage: zlib_crc FILE [OFFSET]\n");
        return 2;
    }
    FILE *f = fopen(argv[1], "rb");
    if (!f) {
        perror(argv[1]);
        return 2;
    }
    static unsigned char room[(1 << 20) + 64] __attribute__((aligned(64)));
    unsigned char *buffer = room + (argc == 3 ? atoi(argv[2]) % 64 : 0);
    uLong crc = crc32(0L, Z_NULL, 0);
    size_t n;
    while ((n = fread(buffer, 1, 1 << 20, f)) > 0)
        crc = crc32(crc, buffer, (uInt)n);
    fclose(f);
    printf("0x%08lx %s\n", crc, argv[1]);
    return 0;
}
