// Entry of every fuzz target.
//
//   fuzz_<name> --replay PATH...   feeds each file once (a folder: each file
//                                  in it, by name) and fails when an input
//                                  crashes or the process grows past the
//                                  memory bound
//   fuzz_<name> [libFuzzer options] [corpus folders]
//                                  fuzzes, in builds that have libFuzzer
//
// The replay half needs no libFuzzer, so gcc builds replay the kept inputs
// too.
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);
#ifdef KORVEX_LIBFUZZER
extern "C" int LLVMFuzzerRunDriver(int* argc, char*** argv, int (*callback)(const uint8_t*, size_t));
#endif

namespace {

// The bound the fuzz runs give libFuzzer with -rss_limit_mb.
constexpr long kRssLimitMb = 2048;

bool isFolder(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool listInputs(const std::string& path, std::vector<std::string>& files)
{
    if (!isFolder(path)) {
        struct stat st;
        if (stat(path.c_str(), &st) != 0) {
            fprintf(stderr, "replay: no such input %s\n", path.c_str());
            return false;
        }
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

long peakRssMb()
{
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024;
}

int replay(int argc, char** argv)
{
    std::vector<std::string> files;
    for (int i = 2; i < argc; ++i) {
        if (!listInputs(argv[i], files))
            return 1;
    }
    for (const std::string& file : files) {
        std::ifstream in(file, std::ios::binary);
        const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (!in.good() && !in.eof()) {
            fprintf(stderr, "replay: cannot read %s\n", file.c_str());
            return 1;
        }
        fprintf(stderr, "replay: %s (%zu bytes)\n", file.c_str(), bytes.size());
        // A copy of exactly the input's size, so reading past it is caught.
        std::unique_ptr<uint8_t[]> copy(new uint8_t[bytes.size()]);
        std::copy(bytes.begin(), bytes.end(), copy.get());
        LLVMFuzzerTestOneInput(copy.get(), bytes.size());
        const long rss = peakRssMb();
        if (rss > kRssLimitMb) {
            fprintf(stderr, "replay: %s took the process to %ld MB, more than %ld MB\n", file.c_str(), rss,
                    kRssLimitMb);
            return 1;
        }
    }
    fprintf(stderr, "replay: %zu inputs, peak %ld MB\n", files.size(), peakRssMb());
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc >= 2 && strcmp(argv[1], "--replay") == 0) {
        if (LLVMFuzzerInitialize)
            LLVMFuzzerInitialize(&argc, &argv);
        return replay(argc, argv);
    }
#ifdef KORVEX_LIBFUZZER
    return LLVMFuzzerRunDriver(&argc, &argv, LLVMFuzzerTestOneInput);
#else
    fprintf(stderr, "%s: built without libFuzzer; use --replay FILE|FOLDER...\n", argv[0]);
    return 1;
#endif
}
