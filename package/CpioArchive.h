#pragma once

#include "Logger.h"

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>
#include <QVector>

// A cpio archive in the old binary format (little-endian words), held
// whole in memory; its names and the bytes of a file by name. The records
// are read once, and a name finds its record through an index.
class CpioArchive
{
public:
    explicit CpioArchive(const Logger& log) : log_(log) {}

    // Checks the record chain up to the trailer and keeps a copy; on
    // failure keeps what it held before.
    bool setData(const QByteArray& archive);
    QStringList fileNames() const;
    // The first record named exactly `name`, or an empty array.
    QByteArray fileData(const QString& name) const;
    // The mode word (kind and permissions) of that record; 0 without one.
    quint16 fileMode(const QString& name) const;
    // A regular file, not a directory, link, device or pipe.
    static bool isRegularFile(quint16 mode) { return (mode & 0170000) == 0100000; }

private:
    struct Record {
        QString name;
        quint16 mode = 0;
        qint64 dataOffset = 0;
        qint64 dataSize = 0;
    };
    // The records before the trailer; false when the chain runs past the
    // end of `archive`.
    static bool readRecords(const QByteArray& archive, QVector<Record>& records);

    Logger log_;
    QByteArray data_;
    QVector<Record> records_;
    // Name to the index of its first record.
    QHash<QString, int> first_;
};
