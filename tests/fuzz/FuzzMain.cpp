// Entry of every fuzz target.
//
//   fuzz_<name> --replay [-timeout=S] [-rss_limit_mb=M] [-malloc_limit_mb=M] PATH...
//       feeds each file once (a folder: each file in it, by name; a
//       folder named with a trailing "/" that is not there holds nothing)
//       and fails when an input crashes, runs longer than S seconds
//       (default 10), takes the process past M MB (default 2048) or asks
//       for more than that in one allocation: a fixed hang or blow-up that
//       comes back fails as a crash does. The limits are those the fuzz
//       runs give libFuzzer.
//   fuzz_<name> [libFuzzer options] [corpus folders]
//       fuzzes, in builds that have libFuzzer
//
// The replay half needs no libFuzzer, so gcc builds replay the kept inputs
// with the same limits.
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);
#ifdef KORVEX_LIBFUZZER
extern "C" int LLVMFuzzerRunDriver(int* argc, char*** argv, int (*callback)(const uint8_t*, size_t));
#endif
// Present in sanitizer builds only.
extern "C" __attribute__((weak)) void __sanitizer_print_stack_trace();
extern "C" __attribute__((weak)) int __sanitizer_install_malloc_and_free_hooks(
    void (*malloc_hook)(const volatile void*, size_t), void (*free_hook)(const volatile void*));

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KORVEX_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define KORVEX_ASAN 1
#endif

namespace {

// The input being replayed and the bounds; read by the signal handler, the
// memory watch and the allocation check, which may only write(2).
char currentInput[4096] = "(start-up)";
std::atomic<size_t> mallocLimitBytes{0};
long rssLimitMb = 2048;

void say(const char* text)
{
    const ssize_t ignored = write(STDERR_FILENO, text, strlen(text));
    (void)ignored;
}

// Ends the replay from a signal handler, the watch thread or an allocation.
[[noreturn]] void fail(const char* what)
{
    say("replay: ");
    say(currentInput);
    say(what);
    if (__sanitizer_print_stack_trace)
        __sanitizer_print_stack_trace();
    _exit(1);
}

void onAlarm(int)
{
    fail(": ran longer than the time limit (-timeout)\n");
}

void checkAllocation(size_t size)
{
    const size_t limit = mallocLimitBytes.load(std::memory_order_relaxed);
    if (limit && size > limit)
        fail(": asked for more than the allocation limit in one block (-malloc_limit_mb)\n");
}

#ifdef KORVEX_ASAN
void mallocHook(const volatile void*, size_t size)
{
    checkAllocation(size);
}

// The sanitizers take a pair of hooks or none.
void freeHook(const volatile void*) {}
#endif

long rssMb()
{
    long pages = 0;
    long resident = 0;
    FILE* statm = fopen("/proc/self/statm", "r");
    if (!statm)
        return 0;
    if (fscanf(statm, "%ld %ld", &pages, &resident) != 2)
        resident = 0;
    fclose(statm);
    return resident * (sysconf(_SC_PAGESIZE) / 1024) / 1024;
}

long peakRssMb()
{
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024;
}

// Watches the resident size while inputs run, as libFuzzer's -rss_limit_mb
// does: a growth is stopped before it takes the machine.
void* watchMemory(void*)
{
    for (;;) {
        usleep(20 * 1000);
        if (rssMb() > rssLimitMb)
            fail(": took the process past the memory limit (-rss_limit_mb)\n");
    }
    return nullptr;
}

bool isFolder(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Adds the file, or each file of the folder by name, as absolute paths: a
// target may change the working folder.
bool listInputs(const std::string& given, std::vector<std::string>& files)
{
    char* absolute = realpath(given.c_str(), nullptr);
    // A target's kept folder is made with its first kept input.
    if (!absolute && errno == ENOENT && given.size() > 1 && given.back() == '/')
        return true;
    if (!absolute) {
        fprintf(stderr, "replay: no such input %s\n", given.c_str());
        return false;
    }
    const std::string path = absolute;
    free(absolute);
    if (!isFolder(path)) {
        files.push_back(path);
        return true;
    }
    DIR* dir = opendir(path.c_str());
    if (!dir) {
        fprintf(stderr, "replay: cannot list %s\n", path.c_str());
        return false;
    }
    std::vector<std::string> names;
    while (dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        const std::string full = path + "/" + name;
        if (name[0] != '.' && !isFolder(full))
            names.push_back(full);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    files.insert(files.end(), names.begin(), names.end());
    return true;
}

// -name=value options of the replay; false on one it does not know.
bool replayOption(const char* arg, unsigned& timeout, long& mallocLimitMb)
{
    const auto value = [arg](const char* name, long& out) {
        const size_t n = strlen(name);
        if (strncmp(arg, name, n) != 0)
            return false;
        char* end = nullptr;
        out = strtol(arg + n, &end, 10);
        return *end == '\0' && out > 0;
    };
    long v = 0;
    if (value("-timeout=", v)) {
        timeout = unsigned(v);
        return true;
    }
    if (value("-rss_limit_mb=", rssLimitMb))
        return true;
    return value("-malloc_limit_mb=", mallocLimitMb);
}

int replay(int argc, char** argv)
{
    unsigned timeout = 10;
    long mallocLimitMb = 0;
    std::vector<std::string> files;
    for (int i = 2; i < argc; ++i) {
        if (argv[i][0] == '-') {
            if (!replayOption(argv[i], timeout, mallocLimitMb)) {
                fprintf(stderr, "replay: unknown option %s\n", argv[i]);
                return 1;
            }
        } else if (!listInputs(argv[i], files)) {
            return 1;
        }
    }
    if (mallocLimitMb == 0)
        mallocLimitMb = rssLimitMb;
    if (LLVMFuzzerInitialize)
        LLVMFuzzerInitialize(&argc, &argv);

    struct sigaction alarm = {};
    alarm.sa_handler = onAlarm;
    sigaction(SIGALRM, &alarm, nullptr);
#ifdef KORVEX_ASAN
    if (!__sanitizer_install_malloc_and_free_hooks || !__sanitizer_install_malloc_and_free_hooks(mallocHook, freeHook)) {
        fprintf(stderr, "replay: cannot watch the allocations\n");
        return 1;
    }
#endif
    mallocLimitBytes = size_t(mallocLimitMb) << 20;
    pthread_t watch;
    if (pthread_create(&watch, nullptr, watchMemory, nullptr) != 0) {
        fprintf(stderr, "replay: cannot start the memory watch\n");
        return 1;
    }

    for (const std::string& file : files) {
        // Read into an array of exactly the input's size, so reading past it
        // is caught.
        std::ifstream in(file, std::ios::binary | std::ios::ate);
        const std::streamoff size = in ? std::streamoff(in.tellg()) : -1;
        std::unique_ptr<uint8_t[]> bytes(new uint8_t[size_t(std::max<std::streamoff>(size, 0))]);
        if (size < 0 || !in.seekg(0) || !in.read(reinterpret_cast<char*>(bytes.get()), size)) {
            fprintf(stderr, "replay: cannot read %s\n", file.c_str());
            return 1;
        }
        fprintf(stderr, "replay: %s (%lld bytes)\n", file.c_str(), static_cast<long long>(size));
        snprintf(currentInput, sizeof currentInput, "%s", file.c_str());
        ::alarm(timeout);
        LLVMFuzzerTestOneInput(bytes.get(), size_t(size));
        ::alarm(0);
        // A peak between two looks of the watch.
        if (peakRssMb() > rssLimitMb)
            fail(": took the process past the memory limit (-rss_limit_mb)\n");
    }
    snprintf(currentInput, sizeof currentInput, "(end)");
    fprintf(stderr, "replay: %zu inputs, peak %ld MB\n", files.size(), peakRssMb());
    return 0;
}

} // namespace

#ifndef KORVEX_ASAN
// Without a sanitizer's allocator the allocation bound sits in front of the C
// library's: every allocation of the process, Qt's and operator new's
// included, comes here.
extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);

extern "C" void* malloc(size_t size)
{
    checkAllocation(size);
    return __libc_malloc(size);
}

extern "C" void* calloc(size_t count, size_t size)
{
    if (size && count > SIZE_MAX / size)
        return nullptr;
    checkAllocation(count * size);
    return __libc_calloc(count, size);
}

extern "C" void* realloc(void* old, size_t size)
{
    checkAllocation(size);
    return __libc_realloc(old, size);
}
#endif

int main(int argc, char** argv)
{
    if (argc >= 2 && strcmp(argv[1], "--replay") == 0)
        return replay(argc, argv);
#ifdef KORVEX_LIBFUZZER
    return LLVMFuzzerRunDriver(&argc, &argv, LLVMFuzzerTestOneInput);
#else
    fprintf(stderr, "%s: built without libFuzzer; use --replay FILE|FOLDER...\n", argv[0]);
    return 1;
#endif
}
