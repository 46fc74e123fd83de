#include "CpioArchive.h"

#include "ByteReader.h"

namespace {

constexpr qint64 kHeaderSize = 26;
const QLatin1String kTrailer("TRAILER!!!");

qint64 even(qint64 n) { return n + (n & 1); }

} // namespace

template <typename Visit>
bool CpioArchive::walk(const QByteArray& archive, Visit visit)
{
    const qint64 size = archive.size();
    qint64 p = 0;
    while (p < size) {
        if (size - p < kHeaderSize)
            return false;
        ByteReader header(archive.constData() + p, quint32(kHeaderSize));
        header.seek(20);
        const quint16 nameSize = header.readU16();
        const quint32 high = header.readU16();
        const quint32 fileSize = (high << 16) | header.readU16();
        Record r;
        r.dataOffset = p + kHeaderSize + even(nameSize);
        r.dataSize = fileSize;
        const qint64 next = r.dataOffset + even(fileSize);
        if (next > size)
            return false;
        const char* name = archive.constData() + p + kHeaderSize;
        r.name = QString::fromUtf8(name, int(qstrnlen(name, nameSize)));
        p = next;
        if (r.name == kTrailer)
            break;
        if (!visit(r))
            break;
    }
    return true;
}

bool CpioArchive::setData(const QByteArray& archive)
{
    if (!walk(archive, [](const Record&) { return true; }))
        return false;
    data_ = archive;
    return true;
}

QStringList CpioArchive::fileNames() const
{
    QStringList names;
    walk(data_, [&](const Record& r) {
        names.append(r.name);
        return true;
    });
    return names;
}

QByteArray CpioArchive::fileData(const QString& name) const
{
    QByteArray out;
    walk(data_, [&](const Record& r) {
        if (r.name != name)
            return true;
        out = data_.mid(int(r.dataOffset), int(r.dataSize));
        return false;
    });
    return out;
}
