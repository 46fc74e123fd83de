#pragma once

#include "BaseConnection.h"
#include "Logger.h"

#include <QObject>
#include <QSharedPointer>
#include <QString>

// Reads one range of target memory in a single block read and writes it as
// raw bytes or as a lod image. Nothing is written when the read fails.
class MemoryDumper : public QObject
{
    Q_OBJECT
public:
    MemoryDumper(const Logger& logger, const QSharedPointer<BaseConnection>& connection);

    // Largest dump a byte array holds.
    static constexpr quint64 kMaxSize = 0x7FFFFFFF;

public slots:
    bool dumpBin(const QString& fname, uint address, uint size);
    bool dumpLod(const QString& fname, uint address, uint size);

private:
    // Exactly the requested bytes, or empty on failure.
    QByteArray readMemory(uint address, uint size);

    Logger logger;
    QSharedPointer<BaseConnection> connection;
};
