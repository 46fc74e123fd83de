/*
 * Parses a cpio archive held in memory into records (name, mode, data offset, data size) and
 * answers lookups by name. setData runs readRecords over the whole chain first and replaces data_,
 * records_ and first_ only when it succeeds, so a bad archive leaves the previous one in place.
 * fileData and fileMode both go through first_, which maps each name to its earliest record.
 */
#include "CpioArchive.h"

#include "ByteReader.h"

namespace {

constexpr qint64 kHeaderSize = 26;
const QLatin1String kTrailer("TRAILER!!!");

// Rounds up to an even length, since names and file data are both padded to two bytes: 5 gives 6,
// 6 stays 6.
qint64 even(qint64 n) { return n + (n & 1); }

} // namespace

bool CpioArchive::readRecords(const QByteArray& archive, QVector<Record>& records)
{
    const qint64 size = archive.size();
    qint64 p = 0;
    while (p < size) {
        if (size - p < kHeaderSize)
            return false;
        ByteReader header(archive.constData() + p, quint32(kHeaderSize));
        header.seek(6);
        const quint16 mode = header.readU16();
        header.seek(20);
        const quint16 nameSize = header.readU16();
        // The file size is two 16-bit words, high word first: words 0x0001 and 0x0002 give
        // 0x10002.
        const quint32 high = header.readU16();
        const quint32 fileSize = (high << 16) | header.readU16();
        Record r;
        r.mode = mode;
        r.dataOffset = p + kHeaderSize + even(nameSize);
        r.dataSize = fileSize;
        // With p = 0, nameSize 5 and fileSize 3, dataOffset is 26 + 6 = 32 and the next record
        // starts at 32 + 4 = 36.
        const qint64 next = r.dataOffset + even(fileSize);
        if (next > size)
            return false;
        const char* name = archive.constData() + p + kHeaderSize;
        // qstrnlen stops at the first NUL within nameSize, so the terminator counted in nameSize
        // is not part of the name.
        r.name = QString::fromUtf8(name, int(qstrnlen(name, nameSize)));
        p = next;
        // The trailer ends the chain and is not kept; bytes after it are never read. A chain that
        // reaches the end without a trailer still succeeds.
        if (r.name == kTrailer)
            break;
        records.append(r);
    }
    return true;
}

bool CpioArchive::setData(const QByteArray& archive)
{
    QVector<Record> records;
    if (!readRecords(archive, records))
        return false;
    data_ = archive;
    records_ = records;
    first_.clear();
    first_.reserve(records_.size());
    for (int i = 0; i < records_.size(); ++i) {
        if (!first_.contains(records_.at(i).name))
            first_.insert(records_.at(i).name, i);
    }
    return true;
}

QStringList CpioArchive::fileNames() const
{
    QStringList names;
    names.reserve(records_.size());
    for (const Record& r : records_)
        names.append(r.name);
    return names;
}

QByteArray CpioArchive::fileData(const QString& name) const
{
    const auto it = first_.constFind(name);
    if (it == first_.constEnd())
        return QByteArray();
    const Record& r = records_.at(it.value());
    // Offset and size were already checked against the archive size in readRecords.
    return data_.mid(int(r.dataOffset), int(r.dataSize));
}

quint16 CpioArchive::fileMode(const QString& name) const
{
    const auto it = first_.constFind(name);
    return it == first_.constEnd() ? 0 : records_.at(it.value()).mode;
}
