#pragma once

#include "Format.h"
#include "FotaBulk.h"
#include "Logger.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>

class ByteReader;
class SffsLoader;

// Patch methods of the pac diff configuration: "ignore" 0, "diff" 1,
// "replace" 2, "remove" 3.
enum PacDiffAction { PacDiffIgnore = 0, PacDiffDiff = 1, PacDiffReplace = 2, PacDiffRemove = 3 };
extern const EnumNameTable pacDiffActionTable;

// The method of every file of one configured file set.
struct FilePatchMethods {
    int method = PacDiffDiff;
    QMap<QString, int> fileMethods;

    int methodOf(const QString& name) const { return fileMethods.value(name, method); }
};

// Text of a NUL-padded field up to its first NUL.
QByteArray fotaFieldText(const QByteArray& field);

// The head of a format 2 pack ("QVMOTA02"): the fixed words after the magic
// and the two version names.
struct FotaPackHead {
    enum Status { Ok, Truncated, SizeMismatch, CrcMismatch, NamesTruncated };

    quint32 fileSize = 0;
    quint32 crc = 0;
    quint32 headerSize = 0;
    quint32 tmpFileSize = 0;
    quint32 bulkCount = 0;
    quint32 blockCount = 0;
    quint32 nameSize = 0;
    QByteArray oldName;
    QByteArray newName;

    // Reads from just after the magic; on Ok r stands at the first bulk
    // header. The size and CRC are checked before the names are read.
    Status read(ByteReader& r, const QByteArray& pack);

    // The message each fault is told with, by the listing or the check.
    struct FaultTexts {
        const char* truncated;
        const char* sizeMismatch;
        const char* crcMismatch;
        const char* namesTruncated;
    };
    // read(), the fault told as an error; false on any.
    bool read(ByteReader& r, const QByteArray& pack, const Logger& logger, const FaultTexts& texts);
};

// One format 2 bulk header: the type word (0..4), the file name (all but
// FLASH patches) and the fixed words; its bundle table follows at r.pos.
struct FotaBulkHead {
    quint32 type = 0;
    QByteArray fname;
    quint32 fields[7] = {};

    // False when the pack ends before the type word.
    bool readType(ByteReader& r);
    // The rest after the type word. Every field is read before any is
    // trusted; the caller tests r.ok().
    void readFields(ByteReader& r);
    // Entries of the bundle table after the header.
    quint32 bundleCount() const;
    // Sum of the sizes of `count` {size, offset} table entries at r.pos.
    static quint64 tableDataSize(ByteReader& r, quint32 count);
};

// "%1/%2" with backslashes turned into slashes and runs of slashes joined.
QString joinPath(const QString& dir, const QString& name);

// Collects the changes of a format 2 pack ("QVMOTA02"), builds the pack and
// verifies it by replaying every bulk against the changes.
class FotaPackBuilder
{
public:
    FotaPackBuilder(const Logger& logger, bool force, const QString& oldVersion, const QString& newVersion);

    static constexpr quint32 kFixedHeaderSize = 36;

    // Flash, plain-file and blocked-file changes with equal contents are
    // dropped unless `force` is set.
    void addFlashPatch(const QByteArray& oldData, const QByteArray& newData, uint flashName, uint base,
                       uint blockSize, uint bundleBlocks);
    void addPlainFilePatch(const QByteArray& oldData, const QByteArray& newData, const QString& dir,
                           const QString& name, uint blockSize);
    void addBlockedFilePatch(const QByteArray& oldStored, const QByteArray& oldData, const QByteArray& newData,
                             const QString& dir, const QString& name, uint blockSize);
    void addInsertFile(const QString& dir, const QString& name, const QByteArray& content);
    void addRemoveFile(const QString& dir, const QString& name, const QByteArray& oldContent);
    // One flash region from two single-region lod images.
    bool addLodPatch(const QString& oldPath, const QString& newPath, uint blockSize, uint bundleBlocks);

    // One file of two file sets, by its method.
    void addFilePatch(const QString& dir, const QString& name, const QByteArray& oldData, const QByteArray& newData,
                      bool oldExists, bool newExists, const FilePatchMethods* methods);
    // Every plain and blocked file of two SFFS file systems.
    bool addSffsPatch(const SffsLoader& oldFs, const SffsLoader& newFs, const QString& dir,
                      const FilePatchMethods* methods);
    // Every file of one SFFS file system, recreated without an old reference.
    bool addSffsFullPatch(const SffsLoader& fs, const QString& dir, const FilePatchMethods* methods);

    // The entries that a pac diff configuration names, from an old and a new
    // package, or from one package without reference.
    bool addPacPatch(const QString& oldPac, const QString& newPac, const QString& xmlPath);
    bool addSinglePacPatch(const QString& pac, const QString& xmlPath);

    QByteArray build();
    bool verify(const QByteArray& pack);

    Logger logger;
    bool force = false;
    QList<FotaPatchItem> items;
    QString oldVersion;
    QString newVersion;
    // Entry IDs compared while a package patch finds the entries its
    // configuration names, for the tests that keep it in proportion.
    quint64 pacIdComparisons = 0;

private:
    bool replayBundles(const QByteArray& pack, quint32 tableOffset, quint32 bundleCount,
                       const FotaPatchItem& item);
};

// Loads, prepares and checks an old and a new lod image that each hold one
// region at the same address; the regions' address and contents go out.
bool loadLodPair(const Logger& logger, const QString& oldPath, const QString& newPath, quint32& address,
                 QByteArray& oldData, QByteArray& newData);

// Flash name "SFL1": the characters in written order, the first lowest.
constexpr quint32 kLodFlashName = quint32('S') | quint32('F') << 8 | quint32('L') << 16 | quint32('1') << 24;
