#pragma once

#include "Logger.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

// A cpio archive in the old binary format (little-endian words), held
// whole in memory; its names and the bytes of a file by name.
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

private:
    struct Record {
        QString name;
        qint64 dataOffset = 0;
        qint64 dataSize = 0;
    };
    // Calls `visit` for each record before the trailer; false when the
    // chain runs past the end of `archive`. `visit` returns false to stop.
    template <typename Visit>
    static bool walk(const QByteArray& archive, Visit visit);

    Logger log_;
    QByteArray data_;
};
