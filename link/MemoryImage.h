#pragma once

#include "ElfUtils.h"
#include "Logger.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <map>

// Target memory held by the program: address-ordered regions that neither
// overlap nor touch (neighbours are joined), loaded from a TRACE32 script.
class MemoryImage
{
public:
    static constexpr quint8 kFill = 0xEE;
    static constexpr quint32 kMipsMask = 0x1FFFFFFF;

    MemoryImage(const Logger& logger, bool mips);

    // DATA.LOAD.BINARY and DATA.LOAD.ELF lines; false only when the script
    // cannot be opened.
    bool loadCmm(const QString& path);
    bool loadElf(const QString& path);
    void addRegions(const QList<ElfSectionData>& sections);

    // Copies the loaded bytes of the range and puts the fill byte where
    // nothing is loaded; true when the whole range was loaded.
    bool read(quint32 address, void* destination, int length) const;
    void write(quint32 address, const void* source, int length);
    void write(quint32 address, const QByteArray& bytes);

    struct Region
    {
        quint32 start;
        QByteArray bytes;
    };
    QList<Region> regions() const;
    bool mips() const { return mips_; }

private:
    quint32 mask(quint32 address) const { return mips_ ? address & kMipsMask : address; }
    void write(quint32 address, const void* source, int length, const QByteArray* shared);

    Logger logger;
    bool mips_ = false;
    // start -> bytes; ends are taken in 64 bits so nothing wraps.
    std::map<quint64, QByteArray> regions_;
};
