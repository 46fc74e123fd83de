#include "OsInfoDumpers.h"

#include "Format.h"

#include <QtEndian>

namespace {

const char kSeparator[] = "================================================\n";

// Fields of a blob read in order: each read advances by its width whether
// or not the field lies inside the blob; one that does not reads as 0.
class BlobFields
{
public:
    // The blob is held by reference and must outlive the reader. pos lets a reader start past a
    // header.
    explicit BlobFields(const QByteArray& blob, quint64 pos = 0) : blob_(blob), pos_(pos) {}

    quint8 u8() { return quint8(take(1)); }
    quint16 u16() { return quint16(take(2)); }
    quint32 u32() { return quint32(take(4)); }
    // The eight bytes are taken as a signed value, so a tick or expiry with the top bit set prints
    // as negative.
    qint64 i64() { return qint64(take(8)); }
    // The n bytes, or empty when they are not all there.
    QByteArray bytes(int n)
    {
        QByteArray out;
        if (inside(quint64(n)))
            out = blob_.mid(int(pos_), n);
        // The position moves on even when the bytes are missing, so every later field also lies
        // past the end and beyondEnd can report it.
        pos_ += quint64(n);
        return out;
    }

    quint64 pos() const { return pos_; }
    // True only once a read has gone strictly past the end. A 10-byte blob read up to position 10
    // is still complete.
    bool beyondEnd() const { return pos_ > quint64(blob_.size()); }

private:
    // Checks in 64 bits so that a large position plus n cannot wrap.
    bool inside(quint64 n) const { return pos_ + n <= quint64(blob_.size()); }
    quint64 take(int n)
    {
        quint64 value = 0;
        if (inside(quint64(n))) {
            const uchar* p = reinterpret_cast<const uchar*>(blob_.constData()) + pos_;
            // Little-endian: the bytes 34 12 give 0x1234, because the last byte is shifted up
            // first.
            for (int i = n - 1; i >= 0; --i)
                value = value << 8 | p[i];
        }
        pos_ += quint64(n);
        return value;
    }

    const QByteArray& blob_;
    quint64 pos_;
};

// Characters of a fixed-width name up to its first zero byte.
QByteArray cutAtNul(const QByteArray& name)
{
    // Given "AB\0C" it returns "AB". A name with no zero byte is returned whole.
    const int nul = name.indexOf('\0');
    return nul < 0 ? name : name.left(nul);
}

void put(QTextStream& strm, const QString& text) { strm << text; }

void writeTitle(QTextStream& strm, const char* title)
{
    // The titles passed in end with their own newline, so the separator starts on the next line,
    // followed by one empty line.
    strm << title << kSeparator << "\n";
}

const EnumNameTable& callbackKinds()
{
    static const EnumNameTable table = {{0, "ISR_CB"}, {1, "THREAD_CB"}, {2, "EV_TIMER"}, {3, "WORK"},
                                        {4, "SRV_CB"}};
    return table;
}

using BlobRequest = int (BaseConnection::*)(QByteArray*);

// One information request; a failure is told as "<what>: <why>" ahead of
// the section's own message, both at error level.
bool requestBlob(const Logger& logger, BaseConnection* connection, BlobRequest request, const char* what,
                 const char* failure, QByteArray* blob)
{
    // With no connection, rc stays 0, yet only the section's failure line is logged and false is
    // returned.
    const int rc = connection ? (connection->*request)(blob) : 0;
    if (connection && rc == 0)
        return true;
    if (connection)
        logger.error("%s: %s", what, connection->failureCause(rc).toUtf8().constData());
    logger.error("%s", failure);
    return false;
}

// The shared header of the three timer lists and the loop over their
// records; `record` reads and writes one.
template <typename WriteRecord>
bool dumpTimerList(const Logger& logger, BaseConnection* connection, BlobRequest request, const char* what,
                   const char* title, const char* failure, QTextStream& strm, WriteRecord record)
{
    // A missing connection fails without any log line.
    if (!connection)
        return false;
    QByteArray blob;
    if (!requestBlob(logger, connection, request, what, failure, &blob))
        return false;
    // A blob too short for the count is taken as an empty list: success with nothing written, not
    // even the title.
    if (blob.size() < 2)
        return true;
    BlobFields header(blob);
    const int count = header.u16();
    if (count == 0)
        return true;
    // The tick is only read when the 2 count bytes and the 8 tick bytes are all present. Otherwise
    // it shows as 0.
    const qint64 tick = blob.size() >= 10 ? header.i64() : 0;
    writeTitle(strm, title);
    put(strm, formatString("count:        %d\n", count));
    put(strm, formatString("current tick: %lld\n", (long long)tick));
    strm << "\n";
    // Records always start at offset 10, after the count and tick, even when the tick was missing.
    BlobFields fields(blob, 10);
    // Checked before each record, and again after the loop for the last one. A record cut short is
    // still written with zeros, and then the list reports failure.
    for (int i = 0; i < count; ++i) {
        if (fields.beyondEnd())
            return false;
        record(fields);
    }
    return !fields.beyondEnd();
}

// The file is written whatever the section's outcome: a failed request
// leaves an empty report (or what was written before the failure), never
// an older report of the same name that could pass for this run's.
template <typename Dumper>
bool dumpToFile(const Logger& logger, const QString& fname, Dumper dumpStream)
{
    ReportFile file(logger, fname);
    if (!file.open())
        return false;
    // commit runs before dumped is tested, so the file is finished and replaced even when the
    // section failed.
    const bool dumped = dumpStream(file.stream());
    return file.commit() && dumped;
}

}  // namespace

// ---- report file -------------------------------------------------------

ReportFile::ReportFile(const Logger& logger, const QString& fname) : logger_(logger), fname_(fname), file_(fname)
{
}

// The stream is bound to the file only after it opens, and its text is always written as UTF-8.
bool ReportFile::open()
{
    if (!file_.open()) {
        logger_.error("failed to open %s for write", fname_.toUtf8().constData());
        return false;
    }
    stream_.setDevice(file_.device());
    stream_.setCodec("UTF-8");
    return true;
}

bool ReportFile::commit()
{
    // Flushing first moves buffered text to the device, so a write error shows in the status
    // before the file is committed.
    stream_.flush();
    if (stream_.status() != QTextStream::Ok || !file_.commit()) {
        logger_.error("failed to write %s", fname_.toUtf8().constData());
        return false;
    }
    return true;
}

// ---- timer symbols -----------------------------------------------------

TimerSymbols::~TimerSymbols() { delete elf; }

bool TimerSymbols::loadElf(const QString& fname)
{
    delete elf;
    elf = nullptr;
    if (!ElfUtils::initLibrary(symbolLogger))
        return false;
    ElfUtils* loaded = new ElfUtils(symbolLogger);
    if (!loaded->load(fname)) {
        delete loaded;
        return false;
    }
    elf = loaded;
    return true;
}

// The offset into the symbol is dropped: an address inside a function prints as the bare function
// name.
QByteArray TimerSymbols::symbolName(quint32 address) const
{
    QString name;
    uint offset = 0;
    if (elf && elf->symbolAt(address, name, offset))
        return name.toUtf8();
    return "??";
}

// ---- timers --------------------------------------------------------------

TimerListDumper::TimerListDumper(const Logger& logger, const QSharedPointer<BaseConnection>& connection)
    : TimerSymbols(logger), logger(logger), connection(connection)
{
}

bool TimerListDumper::dump(const QString& fname)
{
    return dumpToFile(logger, fname, [this](QTextStream& s) { return dump(s); });
}

// The flag byte gives the callback kind in bits 0 to 2, expiry in bit 5 and periodic in bit 7. For
// example, 0xA2 prints "++ periodic timer (EV_TIMER)", then reads a timer id in place of callback
// and context, then an 8-byte expiry. Record length therefore depends on these flags.
bool TimerListDumper::dump(QTextStream& strm)
{
    return dumpTimerList(logger, connection.data(), &BaseConnection::getTimerList, "timer list", "TIMER\n",
                         "failed for timer info command", strm, [&](BlobFields& f) {
        const quint8 flags = f.u8();
        const int kind = flags & 7;
        const bool expires = flags & 0x20;
        put(strm, formatString("%s%s (%s)\n", expires ? "++ " : "-- ",
                               (flags & 0x80) ? "periodic timer" : "one shot timer",
                               enumName(kind, callbackKinds()).toUtf8().constData()));
        if (kind == 2) {
            put(strm, formatString("  timerid:   %d\n", qint32(f.u32())));
        } else {
            const quint32 callback = f.u32();
            const quint32 context = f.u32();
            put(strm, formatString("  callback:   0x%08x (%s)\n", callback, symbolName(callback).constData()));
            put(strm, formatString("  context:    0x%x\n", context));
        }
        if (expires)
            put(strm, formatString("  expire:     %lld\n", (long long)f.i64()));
        put(strm, formatString("  period:     %u\n", f.u32()));
        const quint32 relaxed = f.u32();
        // The all-ones value is shown as infinite rather than as a number.
        if (relaxed == 0xFFFFFFFF)
            strm << "  relaxed:    (infinite)\n";
        else
            put(strm, formatString("  relaxed:    %u\n", relaxed));
        strm << "\n";
    });
}

NBTimerListDumper::NBTimerListDumper(const Logger& logger, const QSharedPointer<BaseConnection>& connection)
    : TimerSymbols(logger), logger(logger), connection(connection)
{
}

bool NBTimerListDumper::dump(const QString& fname)
{
    return dumpToFile(logger, fname, [this](QTextStream& s) { return dump(s); });
}

bool NBTimerListDumper::dump(QTextStream& strm)
{
    return dumpTimerList(logger, connection.data(), &BaseConnection::getNBTimerList, "nbtimer list", "NBTIMER\n",
                         "failed for nbtimer info command", strm, [&](BlobFields& f) {
        // The 16th byte always ends the name.
        const QByteArray name = cutAtNul(f.bytes(16).left(15));
        const quint32 flags = f.u32();
        // The attributes start with the raw flags in hex. For example, 0xC0000000 prints "++ name
        // (0xc0000000, running, strict)" and reads an expiry, which only running timers carry.
        const bool running = flags & (1u << 30);
        QStringList attributes{QString::asprintf("0x%x", flags)};
        if (running)
            attributes << "running";
        if (flags & (1u << 31))
            attributes << "strict";
        if (flags & (1u << 27))
            attributes << "regular";
        if (flags & (1u << 28))
            attributes << "notsave";
        put(strm, formatString("%s%s (%s)\n", running ? "++ " : "-- ", name.constData(),
                               attributes.join(", ").toUtf8().constData()));
        if (running)
            put(strm, formatString("  expire:     %lld\n", (long long)f.i64()));
        put(strm, formatString("  init_time:  %u\n", f.u32()));
        put(strm, formatString("  loop_time:  %u\n", f.u32()));
        const quint32 callback = f.u32();
        const quint32 context = f.u32();
        put(strm, formatString("  callback:   0x%08x (%s)\n", callback, symbolName(callback).constData()));
        put(strm, formatString("  context:    0x%x\n", context));
        strm << "\n";
    });
}

SXTimerListDumper::SXTimerListDumper(const Logger& logger, const QSharedPointer<BaseConnection>& connection)
    : TimerSymbols(logger), logger(logger), connection(connection)
{
}

bool SXTimerListDumper::dump(const QString& fname)
{
    return dumpToFile(logger, fname, [this](QTextStream& s) { return dump(s); });
}

bool SXTimerListDumper::dump(QTextStream& strm)
{
    return dumpTimerList(logger, connection.data(), &BaseConnection::getSXTimerList, "sxtimer list", "SXTIMER\n",
                         "failed for sxtimer info command", strm, [&](BlobFields& f) {
        // A fixed 18-byte record. Delta comes first in the blob but is printed after the three
        // words.
        const quint32 delta = f.u32();
        const quint32 w0 = f.u32();
        const quint32 w1 = f.u32();
        const quint32 w2 = f.u32();
        const quint16 id = f.u16();
        put(strm, formatString("++ 0x%x 0x%x 0x%x\n", w0, w1, w2));
        put(strm, formatString("  delta:      %u\n", delta));
        put(strm, formatString("  id:         0x%04x\n", id));
        strm << "\n";
    });
}

// ---- PM sources and clock constraints ------------------------------------

PmSourceListDumper::PmSourceListDumper(const Logger& logger, const QSharedPointer<BaseConnection>& connection)
    : logger(logger), connection(connection)
{
}

bool PmSourceListDumper::dump(const QString& fname)
{
    return dumpToFile(logger, fname, [this](QTextStream& s) { return dump(s); });
}

// Four one-byte counts come first: prepare, active, inactive and resume. The 4-byte names of each
// list follow in that order. A short blob prints zero counts or empty names and still succeeds.
bool PmSourceListDumper::dump(QTextStream& strm)
{
    QByteArray blob;
    if (!requestBlob(logger, connection.data(), &BaseConnection::getPmSourceList, "pm source list",
                     "failed to dump pm source info", &blob))
        return false;
    writeTitle(strm, "PM SOURCE\n");
    BlobFields f(blob);
    const int counts[4] = {f.u8(), f.u8(), f.u8(), f.u8()};
    const char* const headings[4] = {"prepare count: %d\n", "active count: %d\n", "inactive count: %d\n",
                                     "resume count: %d\n"};
    for (int list = 0; list < 4; ++list) {
        put(strm, formatString(headings[list], counts[list]));
        for (int i = 0; i < counts[list]; ++i)
            put(strm, formatString("  %s\n", cutAtNul(f.bytes(4)).constData()));
        strm << "\n";
    }
    return true;
}

ClockConstraintDumper::ClockConstraintDumper(const Logger& logger, const QSharedPointer<BaseConnection>& connection)
    : logger(logger), connection(connection)
{
}

bool ClockConstraintDumper::dump(const QString& fname)
{
    return dumpToFile(logger, fname, [this](QTextStream& s) { return dump(s); });
}

bool ClockConstraintDumper::dump(QTextStream& strm)
{
    QByteArray blob;
    if (!requestBlob(logger, connection.data(), &BaseConnection::getClockConstraint, "clock constraints",
                     "failed for clock constraint info command", &blob))
        return false;
    BlobFields f(blob);
    // Each record takes 12 bytes: a 4-byte name, the flags and the frequency.
    const int count = f.u16();
    writeTitle(strm, "CLOCK CONSTRAINT\n");
    put(strm, formatString("count:        %d\n", count));
    strm << "\n";
    for (int i = 0; i < count; ++i) {
        const QByteArray name = cutAtNul(f.bytes(4));
        const quint32 flags = f.u32();
        const quint32 frequency = f.u32();
        put(strm, formatString("%s (0x%x)\n", name.constData(), flags));
        if (flags & 1)
            strm << "    minimal frequency\n";
        if (flags & 2)
            strm << "    hard minimal frequency\n";
        // Bit 2 has no text of its own in the firmware's list either.
        if (flags & 4)
            strm << "    hard minimal frequency\n";
        put(strm, formatString("    frequency: %u\n", frequency));
    }
    return true;
}

// ---- heap and IRQ ----------------------------------------------------------

bool dumpHeapInfo(const Logger& logger, const QSharedPointer<BaseConnection>& connection, const QString& fname)
{
    // Wraps the stream dump below in a report file of its own.
    return dumpToFile(logger, fname, [&](QTextStream& s) { return dumpHeapInfo(logger, connection, s); });
}

// The count is one byte, so at most 255 heaps are listed. Each heap is 16 bytes, and its three
// sizes are printed as signed values.
bool dumpHeapInfo(const Logger& logger, const QSharedPointer<BaseConnection>& connection, QTextStream& strm)
{
    QByteArray blob;
    if (!requestBlob(logger, connection.data(), &BaseConnection::getHeapInfo, "heap info", "failed to dump heap info",
                     &blob))
        return false;
    BlobFields f(blob);
    const int count = f.u8();
    put(strm, formatString("HEAP (total %d)\n", count));
    strm << kSeparator << "\n";
    for (int i = 0; i < count; ++i) {
        const quint32 start = f.u32();
        const qint32 size = qint32(f.u32());
        const qint32 avail = qint32(f.u32());
        const qint32 maxBlock = qint32(f.u32());
        put(strm, formatString("#%d: start/0x%08x size/%d avail/%d max block/%d\n", i, start, size, avail,
                               maxBlock));
    }
    strm << "\n";
    return true;
}

bool dumpIrqInfo(const Logger& logger, const QSharedPointer<BaseConnection>& connection, const QString& fname)
{
    return dumpToFile(logger, fname, [&](QTextStream& s) { return dumpIrqInfo(logger, connection, s); });
}

bool dumpIrqInfo(const Logger& logger, const QSharedPointer<BaseConnection>& connection, QTextStream& strm)
{
    QByteArray blob;
    if (!requestBlob(logger, connection.data(), &BaseConnection::getIrqInfo, "irq info", "failed to dump irq info",
                     &blob))
        return false;
    BlobFields f(blob);
    // Each record takes 14 bytes. A record with zero calls is read but not printed, so "total"
    // counts every IRQ in the blob: a count of 3 with one idle IRQ prints two lines.
    const int count = f.u16();
    put(strm, formatString("IRQ (total %d)\n", count));
    strm << kSeparator << "\n";
    for (int i = 0; i < count; ++i) {
        const quint16 irq = f.u16();
        const quint32 calls = f.u32();
        const quint32 handle = f.u32();
        const quint32 context = f.u32();
        if (calls != 0)
            put(strm, formatString("#%-3d: handle/0x%08x ctx/0x%08x count/%u\n", irq, handle, context, calls));
    }
    strm << "\n";
    return true;
}
