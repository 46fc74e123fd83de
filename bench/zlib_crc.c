/* The peer of lcrc: zlib's crc32 over a file read in 1 MiB pieces, printed
 * as lcrc prints it.   zlib_crc FILE */
#include <stdio.h>
#include <stdlib.h>
#include <zlib.h>

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: zlib_crc FILE\n");
        return 2;
    }
    FILE *f = fopen(argv[1], "rb");
    if (!f) {
        perror(argv[1]);
        return 2;
    }
    static unsigned char buffer[1 << 20];
    uLong crc = crc32(0L, Z_NULL, 0);
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0)
        crc = crc32(crc, buffer, (uInt)n);
    fclose(f);
    printf("0x%08lx %s\n", crc, argv[1]);
    return 0;
}
