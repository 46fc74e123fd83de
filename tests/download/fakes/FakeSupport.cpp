/*
 * Implements the helpers every fake vendor library shares: an append-only call log, a failure
 * switch file, a file-existence check, an aborting fault report, hex formatting and unaligned
 * 32-bit access to a parameter block. Logging, failure and release are each driven by a file whose
 * path comes from an environment variable, and both the log file and the failure file are opened
 * afresh on each call.
 */
#include "FakeSupport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

void fakeLog(const std::string& line)
{
    // Logging is off when the variable is unset or empty; an open failure is ignored as well.
    const char* path = std::getenv("FAKE_VENDOR_LOG");
    if (!path || !*path)
        return;
    // Opened and closed for each line with O_APPEND, so several libraries and threads can log
    // without a shared handle, one write per line.
    int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT, 0644);
    if (fd < 0)
        return;
    std::string text = line + "\n";
    ssize_t written = ::write(fd, text.data(), text.size());
    (void)written;
    ::close(fd);
}

bool fakeShouldFail(const char* call)
{
    const char* path = std::getenv("FAKE_VENDOR_FAIL");
    if (!path || !*path)
        return false;
    // Reopened at each call; an unreadable file yields no lines, so nothing fails.
    std::ifstream in(path);
    std::string name;
    while (std::getline(in, name)) {
        // Only a whole line equal to the call name counts.
        if (name == call)
            return true;
    }
    return false;
}

bool fakeEnvFileExists(const char* variable)
{
    const char* path = std::getenv(variable);
    struct stat st;
    // False when the variable is unset or empty or stat fails.
    return path && *path && ::stat(path, &st) == 0;
}

void fakeFault(const std::string& what)
{
    // Logged before abort, since abort ends the process without running destructors.
    fakeLog("FAULT " + what);
    std::fprintf(stderr, "fake vendor library: %s\n", what.c_str());
    std::abort();
}

std::string fakeHex(const void* data, size_t size)
{
    static const char digits[] = "0123456789abcdef";
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    std::string out;
    for (size_t k = 0; k < size; ++k) {
        // Two lowercase digits per byte, high nibble first.
        out.push_back(digits[bytes[k] >> 4]);
        out.push_back(digits[bytes[k] & 15]);
    }
    return out;
}

std::string fakeWideHex(const char16_t* text)
{
    if (!text)
        fakeFault("null UTF-16 text");
    size_t n = 0;
    // Counts units up to the terminator, which is left out of the hex.
    while (text[n])
        ++n;
    return fakeHex(text, n * sizeof(char16_t));
}

uint32_t fakeReadU32(const void* base, size_t offset)
{
    uint32_t value;
    // memcpy reads at any offset without alignment or aliasing concerns, in host byte order.
    std::memcpy(&value, static_cast<const uint8_t*>(base) + offset, sizeof value);
    return value;
}

void fakeWriteU32(void* base, size_t offset, uint32_t value)
{
    std::memcpy(static_cast<uint8_t*>(base) + offset, &value, sizeof value);
}
