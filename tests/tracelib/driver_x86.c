/* Exercises the 32-bit builds of qvm_tools and Vennolt, loaded by path
 * as scripts load them. Usage: driver_x86 QVM_TOOLS VENNOLT. Prints the
 * failed checks and exits with 1 when any fails. */
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

/* Function pointer types for the exports looked up below; they are called only after every lookup
   has succeeded. */
typedef int (*InitFn)(void);
typedef int (*AddSectorFn)(uint32_t, uint32_t);
typedef int (*AddItemFn)(uint32_t, uint32_t, const char *, uint32_t);
typedef int (*AnalyzeFn)(const uint8_t *, uint32_t, char *, int *, int *, char *, uint32_t *,
                         uint8_t *);
typedef int (*TraceFn)(const char *, uint32_t, const uint8_t *, uint32_t, char *, uint8_t);
typedef uint32_t (*PrintfFn)(const char *, uint32_t, char *, uint32_t, int);
typedef int (*DiffFn)(const uint8_t *, const uint8_t *, int);

/* Counts failed checks and missing exports; a nonzero count makes main exit with 1. */
static int failures;

/* Prints the driver's own source line and the failing expression, counts the failure and carries
   on. */
#define CHECK(cond)                                                                               \
    do {                                                                                          \
        if (!(cond)) {                                                                            \
            printf("FAILED line %d: %s\n", __LINE__, #cond);                                      \
            ++failures;                                                                           \
        }                                                                                         \
    } while (0)

/* Looks name up in this library's handle; a missing export is counted and null is returned. */
static void *symbol(void *lib, const char *name)
{
    void *p = dlsym(lib, name);
    if (!p) {
        printf("FAILED: no export %s\n", name);
        ++failures;
    }
    return p;
}

/* Writes v little-endian, so 0x2003 becomes 03 20 00 00. */
static void putU32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}

static void checkQvmTools(void *lib)
{
    InitFn init = (InitFn)symbol(lib, "pyQvmInitDB");
    AddSectorFn addSector = (AddSectorFn)symbol(lib, "pyQvmAddDBSector");
    AddItemFn addItem = (AddItemFn)symbol(lib, "pyQvmAddDBItem");
    AnalyzeFn analyze = (AnalyzeFn)symbol(lib, "pyQvmAnalyze");
    InitFn deinit = (InitFn)symbol(lib, "pyQvmDeInitDB");
    TraceFn trace = (TraceFn)symbol(lib, "prvQvmTrace");
    DiffFn diff = (DiffFn)symbol(lib, "pyDiff");
    /* Any missing export stops the checks here, before a null pointer could be called. */
    if (failures)
        return;

    char text[8192];
    char tag[6];
    uint8_t raw[8192];
    int first = -1, second = -1;
    uint32_t traceId = 0;

    CHECK(init() == 0);
    CHECK(addSector(0x2000, 8) == 0);
    /* Sector 0x2000 gets item 0x2003, whose format takes a 64-bit integer and a string. 0x2008 has
       no item and 0x77 no sector, so both adds return -1. */
    CHECK(addItem(0x2000, 0x2003, "id %lld/%s!", 11) == 0);
    CHECK(addItem(0x2000, 0x2008, "x", 1) == -1); /* prints "no item" */
    CHECK(addItem(0x77, 0x77, "x", 1) == -1);     /* prints "no sector" */

    /* By trace id: a 64-bit integer and a string. */
    uint8_t f[28] = {0xAD, 0, 24, 0x98, 0x34, 0x12, 0x78, 0x56};
    /* The low 28 bits pack four 7-bit characters, 'T' 'S' 'K' '1', which come back as the first
       four tag bytes. */
    uint32_t desc = 0x80000000u | 2u << 28 | 'T' | 'S' << 7 | 'K' << 14 | '1' << 21;
    putU32(f + 8, desc);
    putU32(f + 12, 0x2003);
    putU32(f + 16, 0x9ABCDEF0u);
    putU32(f + 20, 0x1u);
    memcpy(f + 24, "ok\0\0", 4);
    int n = analyze(f, 28, text, &second, &first, tag, &traceId, raw);
    /* The 64-bit argument is the words 0x9ABCDEF0 and 0x1 at 16 and 20: 4294967296 + 2596069104 =
       6891036400. Then "ok" follows, 17 characters in all. */
    CHECK(n == 17 && memcmp(text, "id 6891036400/ok!", 17) == 0);
    CHECK(memcmp(tag, "TSK1/W", 6) == 0);
    CHECK(traceId == 0x2003 && first == 0x1234 && second == 0x5678);

    /* Inline format with packed number, string and hex dump, fed in two halves. */
    uint8_t g[40] = {0xAD, 0, 36, 0x70, 0, 0, 0, 0};
    putU32(g + 8, 4u << 28 | 'A' | 'P' << 7 | 'P' << 14 | ' ' << 21);
    /* The format and its zero fill bytes 12-21, and the arguments start at 24: 5 for %d, "xy" for
       %s, then 0x1000, a count of 2 and the bytes AB CD for %*s, printed as "(0x00001000/2) AB CD
       ". */
    memcpy(g + 12, "%d,%s,%*s", 10);
    putU32(g + 24, 5);
    memcpy(g + 28, "xy\0\0", 4);
    putU32(g + 32, 0x1000);
    g[36] = 2;
    g[37] = 0;
    g[38] = 0xAB;
    g[39] = 0xCD;
    /* The first 20 bytes are not a whole frame, so analyze returns 0 and keeps them until the
       second half completes it. */
    CHECK(analyze(g, 20, text, &second, &first, tag, &traceId, raw) == 0); /* prints a len line */
    n = analyze(g + 20, 20, text, &second, &first, tag, &traceId, raw);
    CHECK(n == 26 && memcmp(text, "5,xy,(0x00001000/2) AB CD ", 26) == 0);
    CHECK(memcmp(tag, "APP /D", 6) == 0 && traceId == 0);

    /* An unknown flow comes back raw. */
    g[3] = 0x99;
    /* With an unknown byte 3, all 40 bytes come back as -40, and raw holds a copy. */
    CHECK(analyze(g, 40, text, &second, &first, tag, &traceId, raw) == -40);
    CHECK(memcmp(raw, g, 40) == 0);

    uint8_t args[4] = {'T', 'A', 'S', 'K'};
    /* %4c takes four characters from args, a lone % before a space stays, and %% gives one %, 13
       characters in all. */
    CHECK(trace("<%4c> 50% %%d", 0, args, 4, text, 1) == 13 && memcmp(text, "<TASK> 50% %d", 13) == 0);
    CHECK(deinit() == 0);

    uint8_t a[3] = {1, 2, 3}, b[3] = {1, 9, 9};
    /* Two of the three bytes differ, and diff returns 2. */
    CHECK(diff(a, b, 3) == 2);
}

static void checkVennolt(void *lib)
{
    PrintfFn qvmPrintf = (PrintfFn)symbol(lib, "QvmPrintf");
    DiffFn diff = (DiffFn)symbol(lib, "pyDiff");
    if (failures)
        return;

    char out[64];
    /* "%d|%s|%zu" (10 bytes with its zero): packed arguments from offset 12,
     * plain ones from offset 10. */
    uint8_t rec[32] = "%d|%s|%zu";
    /* -42 is packed at 12, the first multiple of 4 after the 10-byte format. "hi" and its zero
       take 16-18, and the 8-byte value sits unaligned at 19, with low word 0 and high word 1. */
    putU32(rec + 12, (uint32_t)-42);
    memcpy(rec + 16, "hi", 3);
    putU32(rec + 19, 0);
    putU32(rec + 23, 1); /* 2^32 as an 8-byte value at 19 */
    CHECK(qvmPrintf((const char *)rec, 27, out, sizeof out, 1) == 17 &&
          strcmp(out, "-42|hi|4294967296") == 0);
    /* With the last argument 0, nothing is aligned: "%x|%s" and its zero take 6 bytes, so 0xBEEF
       starts at 6 and "yo" at 10. */
    uint8_t plain[32] = "%x|%s";
    putU32(plain + 6, 0xBEEF);
    memcpy(plain + 10, "yo", 3);
    CHECK(qvmPrintf((const char *)plain, 13, out, sizeof out, 0) == 7 && strcmp(out, "beef|yo") == 0);
    /* out is given as 6 bytes, so it keeps "    0" and its terminator, while the return of 12 is
       the length of the whole text, as snprintf reports it. */
    CHECK(qvmPrintf("%5d|%-4x|%#o", 13, out, 6, 1) == 12 && strcmp(out, "    0") == 0);
    /* Four bytes of plain text with no conversion come back unchanged, with their length. */
    CHECK(qvmPrintf("raw!", 4, out, sizeof out, 1) == 4 && memcmp(out, "raw!", 4) == 0);

    uint8_t a[2] = {1, 2}, b[2] = {1, 2};
    CHECK(diff(a, b, 2) == 0);
}

int main(int argc, char **argv)
{
    if (argc != 3) {
        printf("usage: driver_x86 QVM_TOOLS VENNOLT\n");
        return 2;
    }
    /* The logged pointer size shows the word size the driver was built for: 4 in a 32-bit build. */
    printf("pointer size %u\n", (unsigned)sizeof(void *));
    for (int i = 1; i < 3; ++i) {
        /* RTLD_NOW resolves every symbol at load, so a missing dependency fails here. RTLD_LOCAL
           keeps one library's exports, such as the pyDiff both have, out of the global scope when
           the other loads. */
        void *lib = dlopen(argv[i], RTLD_NOW | RTLD_LOCAL);
        if (!lib) {
            printf("FAILED: %s\n", dlerror());
            return 1;
        }
        if (i == 1)
            checkQvmTools(lib);
        else
            checkVennolt(lib);
        /* Flushes output before the library is unloaded. */
        fflush(stdout);
        dlclose(lib);
    }
    printf("%s\n", failures ? "driver failed" : "driver passed");
    return failures ? 1 : 0;
}
