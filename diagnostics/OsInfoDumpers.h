#pragma once

#include "BaseConnection.h"
#include "ElfUtils.h"
#include "FileIo.h"
#include "Logger.h"

#include <QObject>
#include <QSharedPointer>
#include <QString>
#include <QTextStream>

// Text reports of the lists the target OS keeps: timers, NB and SX timers,
// PM sources, clock constraints (the sections of pmdump), heap usage and
// IRQs. Each list arrives whole as one blob; numbers are little-endian, a
// field past the blob's end reads as 0 and record loops follow the blob's
// own count.
//
// The file forms write through a temporary file that replaces the output
// only when the section succeeded.

// The ELF file that names the callback addresses of a timer section.
class TimerSymbols
{
public:
    explicit TimerSymbols(const Logger& logger) : symbolLogger(logger) {}
    ~TimerSymbols();
    TimerSymbols(const TimerSymbols&) = delete;
    TimerSymbols& operator=(const TimerSymbols&) = delete;

    // Loads the file afresh; on failure no ELF is kept.
    bool loadElf(const QString& fname);
    // The name of the symbol holding the address, or "??".
    QByteArray symbolName(quint32 address) const;

protected:
    Logger symbolLogger;
    ElfUtils* elf = nullptr;
};

class TimerListDumper : public QObject, public TimerSymbols
{
    Q_OBJECT
public:
    TimerListDumper(const Logger& logger, const QSharedPointer<BaseConnection>& connection);

public slots:
    bool dump(const QString& fname);
    bool dump(QTextStream& strm);

private:
    Logger logger;
    QSharedPointer<BaseConnection> connection;
};

class NBTimerListDumper : public QObject, public TimerSymbols
{
    Q_OBJECT
public:
    NBTimerListDumper(const Logger& logger, const QSharedPointer<BaseConnection>& connection);

public slots:
    bool dump(const QString& fname);
    bool dump(QTextStream& strm);

private:
    Logger logger;
    QSharedPointer<BaseConnection> connection;
};

// SX timer records name no address; the ELF is loaded like the others'.
class SXTimerListDumper : public QObject, public TimerSymbols
{
    Q_OBJECT
public:
    SXTimerListDumper(const Logger& logger, const QSharedPointer<BaseConnection>& connection);

public slots:
    bool dump(const QString& fname);
    bool dump(QTextStream& strm);

private:
    Logger logger;
    QSharedPointer<BaseConnection> connection;
};

class PmSourceListDumper : public QObject
{
    Q_OBJECT
public:
    PmSourceListDumper(const Logger& logger, const QSharedPointer<BaseConnection>& connection);

public slots:
    bool dump(const QString& fname);
    bool dump(QTextStream& strm);

private:
    Logger logger;
    QSharedPointer<BaseConnection> connection;
};

class ClockConstraintDumper : public QObject
{
    Q_OBJECT
public:
    ClockConstraintDumper(const Logger& logger, const QSharedPointer<BaseConnection>& connection);

public slots:
    bool dump(const QString& fname);
    bool dump(QTextStream& strm);

private:
    Logger logger;
    QSharedPointer<BaseConnection> connection;
};

bool dumpHeapInfo(const Logger& logger, const QSharedPointer<BaseConnection>& connection, const QString& fname);
bool dumpHeapInfo(const Logger& logger, const QSharedPointer<BaseConnection>& connection, QTextStream& strm);
bool dumpIrqInfo(const Logger& logger, const QSharedPointer<BaseConnection>& connection, const QString& fname);
bool dumpIrqInfo(const Logger& logger, const QSharedPointer<BaseConnection>& connection, QTextStream& strm);

// The report file behind a QTextStream (UTF-8), for a stream form to fill.
// commit() replaces the file; without it the file stays as it was.
class ReportFile
{
public:
    ReportFile(const Logger& logger, const QString& fname);
    // Logs "failed to open %s for write" when it fails.
    bool open();
    QTextStream& stream() { return stream_; }
    // Logs "failed to write %s" when it fails.
    bool commit();

private:
    Logger logger_;
    QString fname_;
    OutputFile file_;
    QTextStream stream_;
};
