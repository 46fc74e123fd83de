#pragma once

#include "ElfUtils.h"
#include "Logger.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

// Shared steps of the commands that read a firmware ELF file: libelf set-up
// and load, and the load image between two symbols.
bool loadElfFile(const Logger& logger, ElfUtils& elf, const QString& path);
// Looks both symbols up ("failed to find symbol, %s") and reads the load
// image between them ("failed to extract data from 0x%x to 0x%x").
bool extractElfRange(const Logger& logger, const ElfUtils& elf, const QString& startSymbol,
                     const QString& endSymbol, quint32& start, quint32& end, QByteArray& data);

// The input and output of every command that converts the load image
// between two symbols of an ELF file.
struct ElfRangeOptions
{
    QString elfPath;
    QString outputPath;
    QString startSymbol = "__flash_start";
    QString endSymbol = "__flash_end";
};

// loadElfFile then extractElfRange with the options' file and symbols.
bool readElfRange(const Logger& logger, ElfUtils& elf, const ElfRangeOptions& options, quint32& start,
                  quint32& end, QByteArray& data);

struct ElfToLodOptions : ElfRangeOptions
{
    QStringList params;   // "key=val"
    bool mips = false;    // packet at the physical address (start & 0x0FFFFFFF)
    bool boot = false;    // BOOT_SECTOR parameter at the packet address
};
bool elfToLod(const Logger& logger, const ElfToLodOptions& options);

struct ElfToBinOptions : ElfRangeOptions
{
    bool allowEmpty = false;
};
bool elfToBin(const Logger& logger, const ElfToBinOptions& options);

struct ElfToRomHexOptions : ElfRangeOptions
{
    QString padding = "0";
    bool hasSizes = false;
    QString sizes;   // block sizes, by comma
};
bool elfToRomHex(const Logger& logger, const ElfToRomHexOptions& options);

// One "%08x" line per 32-bit little-endian word of each block; the image is
// followed by fill bytes up to the sum of the block sizes. One block is
// written as `path`, several as "path.0", "path.1", ..., refused before
// anything is written when a higher-numbered one of an earlier run is there.
bool writeRomHexBlocks(const Logger& logger, const QByteArray& image, const QList<quint32>& blockSizes,
                       char fill, const QString& path);
