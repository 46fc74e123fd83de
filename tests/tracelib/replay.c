/* Replays a list of calls against a qvm_tools build loaded by path, for the
 * oracle test of the 32-bit builds. Usage: replay QVM_TOOLS CALLS.
 *
 * CALLS holds one call a line (numbers in hex, bytes as hex or "-"):
 *   I                       pyQvmInitDB
 *   D                       pyQvmDeInitDB
 *   S base count            pyQvmAddDBSector
 *   T base id length bytes  pyQvmAddDBItem
 *   A nulls bytes           pyQvmAnalyze; nulls: a mask of outputs passed
 *                           as NULL (2 second, 4 first, 8 tag, 16 trace
 *                           id, 32 raw)
 * After each call a record goes to standard output, behind what the library
 * printed during it: "\x1e" RESULT, and for A: FIRST SECOND TRACEID TEXT TAG
 * RAW, the areas in hex up to their last byte that is not the 0xEE they
 * were filled with. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <sys/types.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef int (*InitFn)(void);
typedef int (*AddSectorFn)(uint32_t, uint32_t);
typedef int (*AddItemFn)(uint32_t, uint32_t, const char *, uint32_t);
typedef int (*AnalyzeFn)(const uint8_t *, uint32_t, char *, int *, int *, char *, uint32_t *,
                         uint8_t *);

enum { TEXT_AREA = 8192 + 16, RAW_AREA = 8192, FILL = 0xEE };

/* By hand, not sscanf and printf per byte: under qemu-i386 those take
 * seconds for a session. */
static unsigned nibble(char c)
{
    return c <= '9' ? (unsigned)(c - '0') : (unsigned)(c - 'a' + 10);
}

static size_t fromHex(const char *hex, uint8_t *out)
{
    size_t n = 0;
    if (strcmp(hex, "-") == 0)
        return 0;
    for (; hex[0] && hex[1]; hex += 2)
        out[n++] = (uint8_t)(nibble(hex[0]) << 4 | nibble(hex[1]));
    return n;
}

static void printArea(const uint8_t *area, size_t size)
{
    static const char digits[] = "0123456789abcdef";
    static char line[2 * RAW_AREA + 2 * TEXT_AREA];
    while (size && area[size - 1] == FILL)
        --size;
    putchar(' ');
    if (!size)
        putchar('-');
    for (size_t i = 0; i < size; ++i) {
        line[2 * i] = digits[area[i] >> 4];
        line[2 * i + 1] = digits[area[i] & 15];
    }
    fwrite(line, 1, 2 * size, stdout);
}

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: replay QVM_TOOLS CALLS\n");
        return 2;
    }
    void *lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    FILE *calls = fopen(argv[2], "r");
    if (!lib || !calls) {
        fprintf(stderr, "replay: %s\n", lib ? argv[2] : dlerror());
        return 2;
    }
    InitFn init = (InitFn)dlsym(lib, "pyQvmInitDB");
    InitFn deinit = (InitFn)dlsym(lib, "pyQvmDeInitDB");
    AddSectorFn addSector = (AddSectorFn)dlsym(lib, "pyQvmAddDBSector");
    AddItemFn addItem = (AddItemFn)dlsym(lib, "pyQvmAddDBItem");
    AnalyzeFn analyze = (AnalyzeFn)dlsym(lib, "pyQvmAnalyze");
    if (!init || !deinit || !addSector || !addItem || !analyze) {
        fprintf(stderr, "replay: missing export\n");
        return 2;
    }

    static uint8_t text[TEXT_AREA], raw[RAW_AREA];
    uint8_t tag[6];
    char *line = NULL;
    size_t lineSize = 0;
    ssize_t got;
    while ((got = getline(&line, &lineSize, calls)) > 0) {
        line[strcspn(line, "\n")] = 0;
        char *hex = malloc((size_t)got + 1);
        uint8_t *bytes = malloc((size_t)got / 2 + 1);
        if (!hex || !bytes) {
            fprintf(stderr, "replay: no memory\n");
            return 2;
        }
        unsigned a, b, c;
        int result;
        switch (line[0]) {
        case 'I':
            result = init();
            break;
        case 'D':
            result = deinit();
            break;
        case 'S':
            sscanf(line + 2, "%x %x", &a, &b);
            result = addSector(a, b);
            break;
        case 'T': {
            sscanf(line + 2, "%x %x %x %s", &a, &b, &c, hex);
            fromHex(hex, bytes);
            result = addItem(a, b, (const char *)bytes, c);
            break;
        }
        case 'A': {
            sscanf(line + 2, "%x %s", &a, hex);
            size_t n = fromHex(hex, bytes);
            memset(text, FILL, sizeof text);
            memset(raw, FILL, sizeof raw);
            memset(tag, FILL, sizeof tag);
            int first = -1, second = -1;
            uint32_t traceId = 0xEEEEEEEEu;
            result = analyze(n ? bytes : NULL, (uint32_t)n, (char *)text, (a & 2) ? NULL : &second,
                             (a & 4) ? NULL : &first, (a & 8) ? NULL : (char *)tag,
                             (a & 16) ? NULL : &traceId, (a & 32) ? NULL : raw);
            printf("\x1e%d %d %d %u", result, first, second, traceId);
            printArea(text, sizeof text);
            printArea(tag, sizeof tag);
            printArea(raw, sizeof raw);
            putchar('\n');
            free(hex);
            free(bytes);
            continue;
        }
        default:
            fprintf(stderr, "replay: bad line %s\n", line);
            return 2;
        }
        printf("\x1e%d\n", result);
        free(hex);
        free(bytes);
    }
    free(line);
    fflush(stdout);
    return 0;
}
