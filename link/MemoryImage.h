#pragma once

#include "ElfUtils.h"
#include "Logger.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <map>

struct stat;

// Target memory held by the program: address-ordered regions that neither
// overlap nor touch (neighbours are joined), loaded from a TRACE32 script.
// A binary file that lands apart from everything else stays in its file
// until it is needed: large reads copy straight from the file, so dumping
// a large image never holds it; the first small read, any write near it
// or a look at the regions loads it. Such a file holds no descriptor
// between reads (a crash of thousands of region files loads under any
// descriptor limit): each read opens it again and takes it only when it
// is still the file the script loaded, by device and inode.
class MemoryImage
{
public:
    static constexpr quint8 kFill = 0xEE;
    static constexpr quint32 kMipsMask = 0x1FFFFFFF;

    MemoryImage(const Logger& logger, bool mips);

    // DATA.LOAD.BINARY and DATA.LOAD.ELF lines; false only when the script
    // cannot be read. A load line whose address is no 32-bit number, or
    // whose file does not open or is no regular file (looked at without
    // opening it: a FIFO, a device, a socket), is skipped with a warning
    // naming the script, its line and the field or the file with its
    // cause.
    bool loadCmm(const QString& path);
    bool loadElf(const QString& path);
    void addRegions(const QList<ElfSectionData>& sections);

    // Copies the range when it lies wholly inside one region and gives
    // true; otherwise fills every byte of it with the fill byte, loaded or
    // not, and gives false.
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

    // Reads at least this long are served from a file region without
    // loading it.
    static constexpr int kStreamedRead = 64 * 1024;

private:
    struct FileRegion
    {
        QString path;
        quint64 size;
        quint64 device;
        quint64 inode;
    };

    quint32 mask(quint32 address) const { return mips_ ? address & kMipsMask : address; }
    void write(quint32 address, const void* source, int length, const QByteArray* shared);
    // A load's file (`shown` as the script names it, at `place`), opened
    // when it is a regular file, without blocking; -1 after a warning with
    // its cause otherwise (what it is, or why it did not open).
    int openLoadFile(const QString& path, const QByteArray& place, const QString& shown, struct stat* st) const;
    bool loadElf(const QString& path, const QByteArray& place, const QString& shown);
    // Keeps the script's regular file `st` in its file when its range
    // neither overlaps nor touches anything held (true, *size set); false
    // when it must be loaded.
    bool addFileRegion(quint64 start, const QString& path, const struct stat& st, quint64* size);
    // The file of a file region opened again (without blocking), or -1
    // after a warning: the region is then dropped, and reads there give
    // the fill byte. One cut short since is warned about and keeps what is
    // left.
    int openFileRegion(quint64 start) const;
    // A file region's file ended after `got` bytes: its region keeps those.
    void cutFileRegion(quint64 start, quint64 got) const;
    // Loads the file regions that overlap or touch [a, e).
    void loadFileRegions(quint64 a, quint64 e) const;
    // Copies [a, e) from the held region that holds all of it; false when none does.
    bool copyFromRegion(quint64 a, quint64 e, quint8* out) const;
    // Copies from the file regions inside [a, e); gives the bytes copied.
    quint64 readFileRegions(quint64 a, quint64 e, quint8* out) const;

    Logger logger;
    bool mips_ = false;
    // start -> bytes; ends are taken in 64 bits so nothing wraps. Loading a
    // file region is no change of the memory seen, so const reads may do it.
    mutable std::map<quint64, QByteArray> regions_;
    // start -> file; apart from every region and from each other.
    mutable std::map<quint64, FileRegion> fileRegions_;
};
