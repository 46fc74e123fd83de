#pragma once

#include <QString>
#include <QtGlobal>

class Logger;

// A flash partition: flash address, size, erase block size and physical
// block size; on command lines "start,size,eb_size,pb_size".
struct FlashGeometry
{
    quint32 phys_start = 0;
    quint32 phys_size = 0;
    quint32 eb_size = 0;
    quint32 pb_size = 0;
};

// One byte that every FBD2 physical block carries: CRC-8/ROHC over the
// layout version and the four fields, never 0x00 or 0xFF so that neither an
// erased nor a zeroed block can look tagged.
quint8 geometryTag(const FlashGeometry& geometry);

// "start,size,eb_size,pb_size", each a whole 32-bit number in C notation;
// anything else logs what is wrong with `name` (the option or argument the
// text came from) and gives false.
bool parseFlashGeometry(const Logger& log, const char* name, const QString& text, FlashGeometry* geometry);

// CRC-8/ROHC: reflected polynomial 0x07, initial value 0xFF, no final XOR.
quint8 crc8Rohc(const uchar* data, int length);

// Numbers that follow from a geometry, the same in both layouts; the LB
// size and count depend on the layout.
struct FbdevNumbers
{
    quint32 ebCount = 0;
    quint32 pbCount = 0;
    quint32 pbPerEb = 0;
    quint32 lbSize = 0;
    quint32 lbCount = 0;
};

// Layout constants shared by the FBD builders and loaders.
namespace fbd {
constexpr quint32 kV1Version = 0x00010001;
constexpr quint32 kV1HeaderSize = 32;
constexpr quint8 kV1Marker = 0x0E;
constexpr quint32 kV2Overhead = 12;
// LB numbers are stored in 16 bits.
constexpr qint64 kMaxLbCount = 0xFFFF;

// True when sizes are nonzero and each divides the next larger one.
bool divisible(const FlashGeometry& g);
// LB size and count of FBD1 (version 1) or FBD2 (version 2); the count is
// negative (as a signed 64-bit value) when the geometry leaves no block.
qint64 lbCount(const FlashGeometry& g, int version);
FbdevNumbers numbers(const FlashGeometry& g, int version);
} // namespace fbd
