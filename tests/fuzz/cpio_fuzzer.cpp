// cpio archives (old binary format) inside packages. Nothing here writes
// them, so the archive is walked here as well, from the header words: the
// reader takes an archive exactly when the records up to the trailer stay
// inside it, and then gives each record's name, mode and bytes as the
// words state them.
#include "FormatChecks.h"

#include "CpioArchive.h"

#include <QSet>
#include <QVector>

namespace {

struct Entry {
    QString name;
    quint16 mode = 0;
    QByteArray data;
};

quint16 half(const QByteArray& bytes, qint64 at)
{
    return qFromLittleEndian<quint16>(bytes.constData() + at);
}

// The records before the trailer; false when one does not fit.
bool walk(const QByteArray& archive, QVector<Entry>& entries)
{
    constexpr qint64 kHeader = 26;
    qint64 at = 0;
    while (at < archive.size()) {
        if (archive.size() - at < kHeader)
            return false;
        const qint64 nameSize = half(archive, at + 20);
        // The size is two words, the high one first.
        const qint64 fileSize = qint64(half(archive, at + 22)) << 16 | half(archive, at + 24);
        // Name and data each take an even number of bytes.
        const qint64 dataAt = at + kHeader + nameSize + (nameSize & 1);
        const qint64 next = dataAt + fileSize + (fileSize & 1);
        if (next > archive.size())
            return false;
        const QByteArray nameField = archive.mid(int(at + kHeader), int(nameSize));
        const int nul = nameField.indexOf('\0');
        Entry e;
        e.name = QString::fromUtf8(nul < 0 ? nameField : nameField.left(nul));
        e.mode = half(archive, at + 6);
        e.data = archive.mid(int(dataAt), int(fileSize));
        at = next;
        if (e.name == QLatin1String("TRAILER!!!"))
            break;
        entries.append(e);
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::startQt();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), int(size));
    QVector<Entry> entries;
    const bool fit = walk(bytes, entries);
    CpioArchive archive(fuzz::logger());
    const bool taken = archive.setData(bytes);
    fuzz::expect(taken == fit, "cpio: an archive whose records %s was %s", fit ? "fit" : "do not fit",
                 taken ? "taken" : "refused");
    if (!taken)
        return 0;
    const QStringList names = archive.fileNames();
    fuzz::expect(names.size() == entries.size(), "cpio: %d names for %d records", names.size(), entries.size());
    QSet<QString> seen;
    for (int i = 0; i < entries.size(); ++i) {
        const Entry& e = entries.at(i);
        const QByteArray name = e.name.toUtf8();
        fuzz::expect(names.at(i) == e.name, "cpio: record %d named \"%s\", not \"%s\"", i,
                     names.at(i).toUtf8().constData(), name.constData());
        // A name repeated gives its first record.
        if (seen.contains(e.name))
            continue;
        seen.insert(e.name);
        const QByteArray got = archive.fileData(e.name);
        fuzz::expect(got == e.data, "cpio: \"%s\" gives %d bytes, its record holds %d", name.constData(), got.size(),
                     e.data.size());
        fuzz::expect(archive.fileMode(e.name) == e.mode, "cpio: \"%s\" has mode 0%o, its record 0%o", name.constData(),
                     archive.fileMode(e.name), e.mode);
    }
    return 0;
}
