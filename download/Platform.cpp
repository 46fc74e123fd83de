/*
 * Implements the platform services on Linux with dlopen. loadLibrary tries the program's own
 * directory, then each absolute LD_LIBRARY_PATH entry, then the dynamic linker's default search,
 * and it accepts that last result only when the linker reports an absolute path. The text helpers
 * convert between UTF-8 and UTF-16 by hand, independent of the loader.
 */
#include "Platform.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace platform {

namespace {

std::string programDirectory()
{
    std::vector<char> path(4096);
    for (;;) {
        ssize_t n = readlink("/proc/self/exe", path.data(), path.size());
        if (n < 0)
            return std::string();
        // readlink neither terminates the text nor reports truncation, so a result that fills the
        // buffer is retried with a buffer twice as large; a 5000-byte path returns 4096 first and
        // fits at 8192.
        if (static_cast<size_t>(n) < path.size()) {
            std::string exe(path.data(), static_cast<size_t>(n));
            size_t slash = exe.rfind('/');
            // A link with no slash gives an empty directory, which loadLibrary skips.
            return slash == std::string::npos ? std::string() : exe.substr(0, slash);
        }
        path.resize(path.size() * 2);
    }
}

LibraryHandle openAbsolute(const std::string& path)
{
    // Only an existing absolute path reaches dlopen, because a name without a slash would make
    // dlopen run its own search.
    if (path.empty() || path[0] != '/' || access(path.c_str(), F_OK) != 0)
        return nullptr;
    return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
}

// A relative or empty entry of LD_LIBRARY_PATH would let the linker's own
// search look into the working directory.
bool searchPathIsAbsolute(const char* searchPath)
{
    if (!searchPath)
        return true;
    const char* entry = searchPath;
    for (;;) {
        // Both ':' and ';' separate entries, as in loadLibrary's own split; "/a::/b" fails at the
        // empty middle entry, and "/a;lib" fails at "lib".
        const char* end = std::strpbrk(entry, ":;");
        size_t length = end ? static_cast<size_t>(end - entry) : std::strlen(entry);
        if (length == 0 || entry[0] != '/')
            return false;
        if (!end)
            return true;
        entry = end + 1;
    }
}

} // namespace

std::string libraryFileName(const char* baseName)
{
    return std::string("lib") + baseName + ".so";
}

LibraryHandle loadLibrary(const char* baseName)
{
    const std::string fileName = libraryFileName(baseName);

    const std::string dir = programDirectory();
    if (!dir.empty()) {
        if (LibraryHandle handle = openAbsolute(dir + "/" + fileName))
            return handle;
    }

    // The absolute entries of LD_LIBRARY_PATH, in order.
    const char* searchPath = std::getenv("LD_LIBRARY_PATH");
    if (searchPath) {
        std::string entries(searchPath);
        size_t start = 0;
        // The <= lets a trailing separator yield a final empty entry; empty and relative entries
        // are skipped, so "/opt/x:lib:" tries only /opt/x.
        while (start <= entries.size()) {
            size_t end = entries.find_first_of(":;", start);
            if (end == std::string::npos)
                end = entries.size();
            std::string entry = entries.substr(start, end - start);
            if (!entry.empty() && entry[0] == '/') {
                if (LibraryHandle handle = openAbsolute(entry + "/" + fileName))
                    return handle;
            }
            start = end + 1;
        }
    }

    // The linker's cache and default directories, which are all absolute;
    // skipped while its search would pass through a relative entry.
    if (!searchPathIsAbsolute(searchPath))
        return nullptr;
    LibraryHandle handle = dlopen(fileName.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle)
        return nullptr;
    struct link_map* map = nullptr;
    // l_name is the path the linker actually chose, and a result that is not absolute is closed
    // again.
    if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || !map || !map->l_name || map->l_name[0] != '/') {
        dlclose(handle);
        return nullptr;
    }
    return handle;
}

void* findEntryPoint(LibraryHandle library, const char* name)
{
    if (!library)
        return nullptr;
    return dlsym(library, name);
}

void freeLibrary(LibraryHandle library)
{
    if (library)
        dlclose(library);
}

std::u16string bytesToWide(const uint8_t* bytes, size_t size)
{
    std::u16string out;
    out.reserve(size);
    size_t i = 0;
    while (i < size) {
        uint8_t lead = bytes[i];
        uint32_t cp = 0;
        size_t extra = 0;
        uint32_t minimum = 0;
        if (lead < 0x80) {
            out.push_back(lead);
            ++i;
            continue;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            cp = lead & 0x1F;
            extra = 1;
            minimum = 0x80;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            cp = lead & 0x0F;
            extra = 2;
            minimum = 0x800;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            cp = lead & 0x07;
            extra = 3;
            minimum = 0x10000;
        } else {
            out.push_back(0xFFFD);
            ++i;
            continue;
        }
        // All continuation bytes must lie inside the buffer before any is read; a lead 0xE2 as the
        // second-last byte needs 2 more but has 1, so it becomes U+FFFD.
        bool valid = size - i > extra;
        for (size_t k = 1; valid && k <= extra; ++k) {
            uint8_t next = bytes[i + k];
            if ((next & 0xC0) != 0x80)
                valid = false;
            else
                cp = (cp << 6) | (next & 0x3F);
        }
        if (valid && (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)))
            valid = false;
        if (!valid) {
            out.push_back(0xFFFD);
            // Only the lead byte is consumed, so each following continuation byte is then judged
            // as a lead and yields its own U+FFFD.
            ++i;
            continue;
        }
        // Code points above the BMP become a surrogate pair; U+1F600 leaves 0xF600, giving 0xD83D
        // and 0xDE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        i += extra + 1;
    }
    return out;
}

std::string wideToBytes(const char16_t* text, size_t size, bool* usedDefault)
{
    std::string out;
    out.reserve(size);
    bool replaced = false;
    for (size_t i = 0; i < size; ++i) {
        uint32_t cp = text[i];
        // A high surrogate joins only an immediately following low surrogate; any lone surrogate
        // becomes '?' and is reported through usedDefault.
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < size && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            out.push_back('?');
            replaced = true;
            continue;
        }
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    if (usedDefault)
        *usedDefault = replaced;
    return out;
}

} // namespace platform
