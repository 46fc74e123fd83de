#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QFile>
#include <QObject>
#include <QString>
#include <QTimer>

// Records the raw traffic of one link: a hex text log ("log-%1.txt") and a
// binary dump of time-stamped records after "DMP1" ("dump-%1.bin"). Both are
// off until switched on; nothing is reported, a file that cannot be opened
// is skipped for that chunk.
class BinaryDataDump : public QObject
{
    Q_OBJECT
public:
    enum Direction { Received = 0, Sent = 1 };

    explicit BinaryDataDump(QObject* parent = nullptr);
    ~BinaryDataDump() override;

    void writeDump(const QByteArray& data, int direction, qint64 msecsSinceEpoch);
    void writeLog(const QByteArray& data, int direction);

    // A switch that changes closes the file it controls.
    void setLogEnabled(bool enabled);
    void setDumpEnabled(bool enabled);
    void setLogPattern(const QString& pattern) { logPattern = pattern; }
    void setDumpPattern(const QString& pattern) { dumpPattern = pattern; }
    bool logEnabled() const { return logOn; }
    bool dumpEnabled() const { return dumpOn; }
    bool recording() const { return logOn || dumpOn; }

    // A file is closed once it grows past its limit.
    int logLimit = 0xA00000;
    int dumpLimit = 0xA00000;

    // The text lines of one chunk, as the log holds them.
    static QByteArray formatLogLines(const QByteArray& data, int direction, const QDateTime& time);
    // Record header: 48-bit time, 16-bit direction, 32-bit length, all LE.
    static QByteArray dumpRecordHeader(qint64 msecsSinceEpoch, int direction, int length);

public slots:
    void flushFiles();

private:
    void startFlushTimer();
    static QString fileName(const QString& pattern);

    QString logPattern = QStringLiteral("log-%1.txt");
    QString dumpPattern = QStringLiteral("dump-%1.bin");
    bool logOn = false;
    bool dumpOn = false;
    QFile logFile;
    QFile dumpFile;
    QTimer flushTimer;
};
