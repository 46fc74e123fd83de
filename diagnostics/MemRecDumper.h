#pragma once

#include "BaseConnection.h"
#include "Logger.h"

#include <QObject>
#include <QSharedPointer>
#include <QString>
#include <QStringList>

class ElfFileSet;

// Reads the firmware's ring of recent allocations and frees at the symbols
// gOsiMemRecordCount, gOsiMemRecordPos and gOsiMemRecords and writes it
// oldest first, one line per record, with each caller named from the ELF
// files. No file is written when anything before the writing fails.
class MemoryRecordDumper : public QObject
{
    Q_OBJECT
public:
    MemoryRecordDumper(const Logger& logger, const QSharedPointer<BaseConnection>& connection);
    ~MemoryRecordDumper() override;

    // The firmware's own limit; it bounds the one block read to 8 MiB.
    static constexpr quint32 kMaxRecords = 0x100000;

    // One record as its report line: word 0 holds the alloc bit and the
    // caller halved, word 1 the block address.
    QString writeRecord(quint32 word0, quint32 address) const;

public slots:
    bool dump(const QString& elfFname, const QString& fname);
    bool dump(const QStringList& elfFnames, const QString& fname);

private:
    bool findSymbol(const char* name, uint& address) const;

    Logger logger;
    QSharedPointer<BaseConnection> connection;
    ElfFileSet* elfFiles = nullptr;
};
