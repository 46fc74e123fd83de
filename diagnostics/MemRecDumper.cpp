/*
 * Dumps the firmware's ring of allocation and free records to a text file. dump loads the ELF set
 * first, then resolves three symbols through findSymbol, reads the count and write position, reads
 * the whole ring in one block, and formats each record with writeRecord in age order. The ELF set
 * belongs to the dumper and is replaced on every dump call.
 */
#include "MemRecDumper.h"

#include "ByteReader.h"
#include "ElfUtils.h"
#include "FileIo.h"
#include "Format.h"

MemoryRecordDumper::MemoryRecordDumper(const Logger& logger, const QSharedPointer<BaseConnection>& connection)
    : logger(logger), connection(connection)
{
}

MemoryRecordDumper::~MemoryRecordDumper()
{
    delete elfFiles;
}

// Looks through the loaded ELF files in their given order and stops at the first that defines the
// name. It is only called from dump, after elfFiles has been set.
bool MemoryRecordDumper::findSymbol(const char* name, uint& address) const
{
    for (const ElfUtils* file : elfFiles->files())
        if (file->findSymbol(QString::fromLatin1(name), address))
            return true;
    return false;
}

QString MemoryRecordDumper::writeRecord(quint32 word0, quint32 address) const
{
    // The shift restores the halved caller and pushes the alloc bit out. For example, 0x80001234
    // becomes caller 0x00002468, and the line is an ALLOC line because the top bit was set.
    const quint32 caller = word0 << 1;
    const QByteArray name = elfFiles ? elfFiles->symbolize(caller).toUtf8() : QByteArray();
    if (word0 & 0x80000000u)
        return formatString("ALLOC: 0x%08x 0x%08x %s\n", address, caller, name.constData());
    return formatString("FREE:  0x%08x 0x%08x %s\n", address, caller, name.constData());
}

bool MemoryRecordDumper::dump(const QString& elfFname, const QString& fname)
{
    return dump(QStringList{elfFname}, fname);
}

bool MemoryRecordDumper::dump(const QStringList& elfFnames, const QString& fname)
{
    // Each dump starts from a fresh set, so a second call never names callers from the previous
    // call's ELF files.
    delete elfFiles;
    elfFiles = new ElfFileSet(logger);
    if (!elfFiles->load(elfFnames))
        return false;

    uint countAddress = 0;
    uint posAddress = 0;
    uint recordsAddress = 0;
    if (!findSymbol("gOsiMemRecordCount", countAddress)) {
        logger.error("no symbol gOsiMemRecordCount");
        return false;
    }
    if (!findSymbol("gOsiMemRecordPos", posAddress)) {
        logger.error("no symbol gOsiMemRecordPos");
        return false;
    }
    if (!findSymbol("gOsiMemRecords", recordsAddress)) {
        logger.error("no symbol gOsiMemRecords");
        return false;
    }
    logger.debug("symbols: count/0x%x pos/0x%x records%x", countAddress, posAddress, recordsAddress);

    quint32 count = 0;
    quint32 pos = 0;
    if (connection->read32(countAddress, &count) != 0) {
        logger.error("failed to read 0x%x", countAddress);
        return false;
    }
    if (connection->read32(posAddress, &pos) != 0) {
        logger.error("failed to read 0x%x", posAddress);
        return false;
    }
    // pos < count keeps the start index inside the ring. The kMaxRecords cap holds count * 8 at 8
    // MiB or less, so the int byte count below cannot overflow.
    if (count == 0 || pos >= count || count > kMaxRecords) {
        logger.error("invalid count/%u pos/%u", count, pos);
        return false;
    }
    logger.debug("record: count/%d pos/%d", int(count), int(pos));

    // Each record is two 32-bit words: word 0 holds the flag and caller, word 1 the address.
    const int bytes = int(count * 8);
    QByteArray records;
    if (connection->readBlock(recordsAddress, &records, bytes) != 0) {
        logger.error("failed to read 0x%x/0x%x", recordsAddress, uint(bytes));
        return false;
    }
    auto word = [&records](quint32 index, int which) {
        return ByteReader::u32At(records.constData() + index * 8 + which * 4);
    };

    QString text;
    text += "       address    caller                        \n";
    text += QString(48, QLatin1Char('=')) + "\n";
    // A written record at the position means the ring has come round: the
    // oldest record is the one the firmware overwrites next.
    const bool wrapped = word(pos, 0) != 0;
    // For example, with count 4 and pos 1 after wrapping, the records are written in order 1, 2,
    // 3, 0. Without wrapping, records 0 through pos-1 are written and the empty slots are skipped.
    const quint32 first = wrapped ? pos : 0;
    const quint32 n = wrapped ? count : pos;
    for (quint32 i = 0; i < n; ++i) {
        const quint32 index = (first + i) % count;
        text += writeRecord(word(index, 0), word(index, 1));
    }
    // The file is written only here, after every read has succeeded, so a failed run leaves any
    // earlier file untouched.
    return writeWholeFile(logger, fname, text.toUtf8());
}
