#pragma once

#include "ElfConvert.h"
#include "Format.h"
#include "Logger.h"

#include <QByteArray>
#include <QString>

// An application image: the app's own 128-byte header (little-endian
// words) at the start of its image range, with size and CRC filled in.
namespace AppImg {
constexpr quint32 kMagic = 0x41505032;   // "2PPA"
constexpr int kHeaderSize = 128;
constexpr int kSizeAt = 4;
constexpr int kCrcAt = 8;
constexpr int kStubVersionAt = 12;
constexpr int kEntryAt = 16;
constexpr int kExitAt = 20;
constexpr int kSlotsAt = 32;
constexpr int kSlotCount = 6;
constexpr int kSlotSize = 16;
}

// Slot types of the header: 1 COPY, 2 STUB, 3 BSS, 4 XIP.
extern const EnumNameTable appImageSlotTypeTable;

// Sets the size word and the CRC word (CRC-32 with that word zero).
// False when the data is shorter than three words or lacks the magic.
bool finishAppImage(QByteArray& image);

using MakeAppImgOptions = ElfRangeOptions;
bool makeAppImg(const Logger& logger, const MakeAppImgOptions& options);

bool printAppImgInfo(const Logger& logger, const QString& path);
