// A target for the test of the replay's limits: by its first word an input
// hangs, grows without end, asks for one huge block, crashes, or passes.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::string word = input.substr(0, input.find_first_of(" \n"));
    if (word == "hang") {
        for (;;)
            usleep(1000);
    }
    if (word == "grow") {
        static std::vector<char*> held;
        for (;;) {
            char* block = static_cast<char*>(malloc(16 << 20));
            memset(block, 1, 16 << 20);
            held.push_back(block);
        }
    }
    if (word == "huge") {
        volatile char* block = static_cast<char*>(malloc(size_t(3) << 30));
        if (block)
            block[0] = 1;
        free(const_cast<char*>(block));
    }
    if (word == "crash")
        __builtin_trap();
    return 0;
}
