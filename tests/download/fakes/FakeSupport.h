#pragma once

// Shared by the fake vendor libraries: the call log, the failure switches
// and the checks that end the process when the bridge misuses a library.
//
// Environment:
//   FAKE_VENDOR_LOG      file that every call appends one line to
//   FAKE_VENDOR_FAIL     file naming, one per line, the calls that fail;
//                        read at each call, so a test can switch mid-run
//   FAKE_ABOOT_RELEASE   file whose presence lets aboot's engine threads
//                        report the messages that follow a finished call

#include <cstddef>
#include <cstdint>
#include <string>

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

void fakeLog(const std::string& line);
bool fakeShouldFail(const char* call);
bool fakeEnvFileExists(const char* variable);
[[noreturn]] void fakeFault(const std::string& what);

std::string fakeHex(const void* data, size_t size);
// The UTF-16 units up to the terminator, as little-endian bytes in hex.
std::string fakeWideHex(const char16_t* text);

uint32_t fakeReadU32(const void* base, size_t offset);
void fakeWriteU32(void* base, size_t offset, uint32_t value);

// The vendor's private part of the instance parameter block: both
// boot-loader fakes know it, as the real pair share their layout.
constexpr size_t kFakeBlockSize = 4096;
constexpr uint32_t kFakeBlockMagic = 0x424C4649;   // "IFLB"
constexpr size_t kFakeBlockMagicOffset = 0;
constexpr size_t kFakeBlockIdOffset = 4;
constexpr size_t kFakeBlockEngineOffset = 64;      // non-zero while InitializeBL's engine runs on it
