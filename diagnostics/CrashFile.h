#pragma once

#include "Logger.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

// The bscore crash file ("BSCR"): a header with size and CRC-32, then typed
// sections with the firmware version, memory, a raw profile buffer,
// exception texts and the register save areas of the cores.
namespace Bscore {
constexpr quint32 kMagic = 0x52435342;   // "BSCR"
constexpr quint32 kHeaderSize = 12;
constexpr quint32 kSectionHeaderSize = 8;
enum SectionType {
    End = 0,
    Version = 1,
    Memory = 2,
    Profile = 3,
    ApException = 4,
    CpException = 5,
    A5ApRegisters = 64,
    A5CpRegisters = 65,
    M33Registers = 66,
};
}  // namespace Bscore

// Writes the memory sections as "%08x.bin" and the register sections as
// ap.cmm / cp.cmm beside the file, and the profile section as profile.bin
// in the working directory.
bool bscoreInfo(const Logger& logger, const QString& path);

void writeBscoreLoadBinaryLines(QByteArray& out, const QList<quint32>& addresses);
void writeBscoreA5Header(QByteArray& out, const QString& comment, const QString& elf);
void writeBscoreM33Header(QByteArray& out, const QString& comment, const QString& elf);
