#pragma once

#include "FirstIndex.h"
#include "Logger.h"

#include <QByteArray>
#include <QList>
#include <QSharedPointer>
#include <QString>

#include <functional>
#include <vector>

class QDomElement;
class QIODevice;
class OutputFile;
class OutputFileSet;
class PacSource;

// One entry of a package: the record fields, the fields the XML adds, and
// the content.
struct PacFileEntry {
    QString ID;
    QString IDAlias;
    QString Name;
    QString Type;
    QString Version;
    QString Description;
    quint32 Flag = 0;
    bool FileCheck = false;
    bool XmlCheck = false;
    bool CanOmit = false;
    quint32 Address = 0;
    // Flash region the XML declares; independent of the content's length.
    quint32 Size = 0;
    QByteArray content;
    // Content bytes the record declared when the package was read; content
    // holds them unless the package was read without contents.
    quint32 dataSize = 0;
    // Read without contents: the package file the content still lies in,
    // at dataOffset, dataSize bytes. Writing the entry copies from there.
    QSharedPointer<PacSource> source;
    quint32 dataOffset = 0;
    // CRC-16 of those bytes as the package was read: a package written
    // from them gets its check before any of them is copied.
    quint16 dataCrc = 0;
};

// One NV item the XML asks to back up.
struct PacNvItem {
    QString Name;
    quint32 ID = 0;
    bool Backup = false;
    bool Use = false;
    bool Replace = false;
    bool Continue = false;
};

// A pac firmware package in memory: header, entries with their contents,
// and the BMAConfig XML read into them.
class PacFile
{
public:
    static constexpr quint32 kHeaderSize = 2124;
    static constexpr quint32 kRecordSize = 2580;
    static constexpr quint32 kMagic = 0xFFFAFFFA;
    static constexpr quint32 kXmlFlag = 2;

    explicit PacFile(const Logger& logger);

    // Without contents, only the XML entry keeps its bytes: the package
    // streams past once for its checks in bounded memory, and the other
    // entries keep where their bytes lie in the file, which stays open.
    // Saving or dumping copies them from there; a file changed meanwhile
    // fails that ("pac file changed while in use").
    bool load(const QString& path, bool withContents = true);
    bool parse(const QByteArray& bytes);
    // Written front to back (the checks are known before the header goes
    // out), through a temporary file when the output is a regular file: a
    // failed write leaves no truncated package and the old file (possibly
    // one of the inputs) intact. An output written into directly that is
    // the file of a package read is refused (OutputFile).
    bool save(const QString& path);
    // Empty when the package would not fit the format (logged).
    QByteArray serialize();
    // The entry's bytes, from memory or from its package file (empty and
    // logged when that fails).
    QByteArray contentOf(const PacFileEntry& entry) const;
    QByteArray serializeEntry(const PacFileEntry& entry, quint32& dataOffset) const;
    // Every entry into `dir`, put in place together; an entry refused for
    // what is under its name is told and the others still are, while a
    // write that fails puts none in place. False unless every one was
    // written.
    bool dumpToDirectory(const QString& dir) const;

    enum class DumpResult { Done, ParseFailed, Refused, DumpFailed, Incomplete };
    // Checks the package at `path` and writes its entries into `dir` in one
    // pass over the file: each entry goes to a temporary file as its bytes
    // stream past (closed once they have), and all are put in place only
    // once every check passed. ParseFailed: the package was refused (logged
    // as load does); Refused: two entries share a name ("duplicate entry
    // name %s"), nothing written; DumpFailed: the folder could not be made
    // or flushed, an entry could not be written, or the system's resources
    // failed (no descriptor, no space: told with the cause), nothing put
    // in place; Incomplete: the entries refused for what is under their
    // names were told, the others are in place.
    DumpResult loadIntoDirectory(const QString& path, const QString& dir);

    PacFileEntry findFile(const QString& id) const;
    bool hasFile(const QString& id) const;
    bool removeFile(const QString& id);
    bool copyFileBefore(const PacFile& ext, const QString& extId, const QString& baseId);
    bool substituteFile(const PacFile& ext, const QString& id);

    // Position in `entries` of the first entry of each ID.
    using EntryIndex = FirstIndex<QString, int>;
    // Adds every entry to `index`; documents are read against one, and so
    // is a reader that looks many IDs up.
    void indexEntries(EntryIndex& index) const;

    // BMAConfig document (PacConfig.cpp). A "File" element describes the
    // first entry of its ID; a later element of that ID overwrites what an
    // earlier one set.
    bool parseXml(const QByteArray& xml);
    bool parseNvItem(const QDomElement& nvItem, PacNvItem& item);
    bool parseFileElement(const QDomElement& file, const EntryIndex& index);
    QByteArray buildXml() const;

    // IDs compared while finding the entries the documents describe and in
    // findFile and hasFile, for the tests that keep reading a package in
    // proportion to its size.
    quint64 idComparisons() const { return idComparisons_; }

    void print() const;

    QList<PacFileEntry> entries;
    QList<PacNvItem> nvItems;
    QString ProdName;
    QString ProdAlias;
    QString ProdVersion;
    QString SchemeName;
    QString Version;
    int FlashType = 0;
    int Mode = 0;
    bool NvBackup = false;
    int NandStrategy = 0;
    int NandPageType = 0;
    int OmaDmProduct = 0;
    int IsOmaDM = 1;
    int IsPreload = 1;

private:
    class Source;
    class MemorySource;
    class FileSource;

    // The entries' files while a package streams past: given the entries
    // read from the records, one output (or none) per entry. False ends the
    // read there, without a message of the parser's own.
    using EntryOutputs = std::function<bool(const QList<PacFileEntry>&, std::vector<OutputFile*>&)>;
    bool parseFrom(Source& source, bool withContents, const EntryOutputs& outputs = nullptr);
    bool openSource(const QString& path, QSharedPointer<PacSource>& file);
    // Moves the XML entry to the end with a fresh document and cuts texts to
    // their fields; gives header and records, ready to be followed by the
    // contents, or an empty array when the package is too large. The body
    // check at kOffBodyCrc is left 0 for the caller.
    QByteArray prepareLayout();
    // Hands the entry's bytes to `sink` in pieces; false (logged) when its
    // package file fails.
    bool streamContent(const PacFileEntry& entry, const std::function<bool(const char*, qint64)>& sink) const;
    // 0 when written into the set; 1 when the entry was refused (told, left
    // out of the set); -1 when the set must not go in place (a write that
    // failed, the system's resources, or the package changed).
    int writeEntryFile(const QString& path, const PacFileEntry& entry, OutputFileSet& files) const;

    // Numbers of the XML entry (PacConfig.cpp): the text of `e`, or its
    // attribute `attribute` (a missing one reads as 0), whole and in 32
    // bits, else refused by package, entry, line and field. Addresses,
    // sizes and ids in C notation; flags in decimal, any nonzero one true.
    bool xmlNumber(const QDomElement& e, const char* attribute, quint32& value) const;
    bool xmlNumber(const QDomElement& e, const char* attribute, bool& flag) const;
    // The package and its XML entry, for those messages.
    QByteArray xmlWhere() const;
    bool parseXml(const QByteArray& xml, const EntryIndex& index);

    Logger log_;
    // The package file being read, for messages; empty for bytes in memory.
    QString path_;
    // The name of the XML entry being read, for messages.
    QString xmlName_;
    mutable quint64 idComparisons_ = 0;
};
