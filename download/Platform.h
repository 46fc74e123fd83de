#pragma once

// The few system services the bridge needs from its host: loading the
// vendor libraries by name, finding their entry points, the text
// conversions between the byte code page and UTF-16, and the calling
// conventions of the vendor interface.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The vendor calls its progress callback with the callee-pops convention of
// 32-bit x86; everything else is the plain C convention.
#if defined(__i386__)
#define DOWNLOAD_STDCALL __attribute__((stdcall))
#define DOWNLOAD_CDECL __attribute__((cdecl))
#else
#define DOWNLOAD_STDCALL
#define DOWNLOAD_CDECL
#endif

namespace platform {

using LibraryHandle = void*;

// Loads the vendor library `baseName` ("aboot" is the shared object
// "libaboot.so"): first beside the program, then on the dynamic linker's
// search path. The working directory is never searched, so a library
// planted there is never run. Gives none when it cannot be loaded.
LibraryHandle loadLibrary(const char* baseName);

// The address of an exported symbol, or none.
void* findEntryPoint(LibraryHandle library, const char* name);

void freeLibrary(LibraryHandle library);

// The file name a vendor library has on this system.
std::string libraryFileName(const char* baseName);

// The byte code page here is UTF-8. An invalid sequence becomes U+FFFD, one
// per offending byte, so the result depends on the bytes alone.
std::u16string bytesToWide(const uint8_t* bytes, size_t size);

// UTF-16 to the byte code page. A character it cannot carry (an unpaired
// surrogate) becomes '?' and sets `usedDefault`.
std::string wideToBytes(const char16_t* text, size_t size, bool* usedDefault);

} // namespace platform
