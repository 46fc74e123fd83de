// FotaPackBuilder, its pac part: FOTA items from pac packages, as a pac diff
// configuration names them. The core is in FotaPack.cpp.

#include "FotaPack.h"

#include "CpioArchive.h"
#include "FbdevLoader.h"
#include "FileIo.h"
#include "FlashGeometry.h"
#include "Format.h"
#include "NvBinImage.h"
#include "PacFile.h"
#include "SffsLoader.h"
#include "XmlDocument.h"

#include <memory>

#include <QDomDocument>
#include <QDomElement>
#include <QSet>

// Maps the configuration's method words to PacDiff values. For any other word enumValue gives a
// negative value, which every caller refuses.
const EnumNameTable pacDiffActionTable = {
    {PacDiffIgnore, "ignore"},
    {PacDiffDiff, "diff"},
    {PacDiffReplace, "replace"},
    {PacDiffRemove, "remove"},
};

namespace {

// One child of a "pacnv" element: the NV item and the target file that goes
// with it, and when that file is to be removed.
struct PacNvRule {
    // The NV item the rule tests; readNvRules keeps it at most 0xFFFF.
    quint32 id = 0;
    // The target file removed when the rule fires, always joined to "/".
    QString runningnv;
    // always, never and any come from onchange words on the rule's children, and ids collects
    // numeric onchange values. A rule may combine several of them. nvPatch tests them in a fixed
    // order, so always outranks never.
    bool always = false;
    bool never = false;
    bool any = false;
    QSet<quint32> ids;
};

// A number attribute with a C base prefix, whole and fitting `most`; a
// missing one is 0. Anything else is refused by file, line and attribute,
// never taken as 0.
bool numberAttribute(const Logger& log, const QString& path, const QDomElement& e, const char* name,
                     quint32* value, quint32 most = 0xFFFFFFFFu)
{
    // The range check and its messages come from readXmlNumber; this wrapper only passes the
    // configuration path as UTF-8.
    return readXmlNumber(log, utf8(path), e, name, *value, most);
}

// The first four UTF-8 bytes, the first in the lowest byte.
quint32 flashNameValue(const QString& text)
{
    // Shorter text leaves the high bytes 0, so "AB" gives 0x4241, and bytes past the fourth are
    // dropped. This is the same packing that printFormat2 unpacks for a type-0 bulk.
    const QByteArray bytes = text.toUtf8();
    quint32 value = 0;
    for (int i = 0; i < 4 && i < bytes.size(); ++i)
        value |= quint32(uchar(bytes.at(i))) << (8 * i);
    return value;
}

// NV item ids are 16 bits in nv.bin: one past that could never match.
bool readNvRules(const Logger& log, const QString& path, const QDomElement& element, QList<PacNvRule>* rules)
{
    // Each child element is one rule, and each of its own children adds one onchange condition. A
    // bad number returns false at once, and the rules appended before it stay in the list.
    for (QDomElement e = element.firstChildElement(); !e.isNull(); e = e.nextSiblingElement()) {
        PacNvRule rule;
        if (!numberAttribute(log, path, e, "id", &rule.id, 0xFFFF))
            return false;
        rule.runningnv = e.attribute("runningnv");
        for (QDomElement c = e.firstChildElement(); !c.isNull(); c = c.nextSiblingElement()) {
            const QString value = c.attribute("onchange");
            quint32 id = 0;
            // The three words are tested first. Any other text must be a number no greater than
            // 0xFFFF, or the whole element fails.
            if (value == QLatin1String("always"))
                rule.always = true;
            else if (value == QLatin1String("never"))
                rule.never = true;
            else if (value == QLatin1String("any"))
                rule.any = true;
            else if (numberAttribute(log, path, c, "onchange", &id, 0xFFFF))
                rule.ids.insert(id);
            else
                return false;
        }
        rules->append(rule);
    }
    return true;
}

bool isPresent(const PacFileEntry& entry)
{
    // entryOf gives a default-constructed entry when no match is found, so an empty Name means the
    // entry is absent.
    return !entry.Name.isEmpty();
}

// A name from inside an archive becomes a path on the target: it must stay
// below the directory it is joined to.
bool isSafeArchiveName(const QString& name)
{
    // Absolute names with either slash are refused outright.
    if (name.isEmpty() || name.startsWith(QLatin1Char('/')) || name.startsWith(QLatin1Char('\\')))
        return false;
    QString path = name;
    // Backslashes count as separators, so a\..\b is caught like a/../b. A "." part is not refused.
    path.replace(QLatin1Char('\\'), QLatin1Char('/'));
    for (const QString& part : path.split(QLatin1Char('/'))) {
        if (part == QLatin1String(".."))
            return false;
    }
    return true;
}

// The regular files of an archive in archive order. A pack carries files
// only: directories ("." among them), links and other kinds are skipped,
// since the target would make files of them. A name that could leave the
// target directory refuses the whole archive.
bool archiveFiles(const Logger& log, const CpioArchive& archive, QStringList& files)
{
    // Every name is checked for safety before its kind, so an unsafe directory or link name also
    // refuses the whole archive.
    for (const QString& name : archive.fileNames()) {
        const QByteArray text = utf8(name);
        if (!isSafeArchiveName(name)) {
            log.error("unsafe file path \"%s\"", text.constData());
            return false;
        }
        if (!CpioArchive::isRegularFile(archive.fileMode(name))) {
            log.debug("cpio entry \"%s\" is not a regular file, skipped", text.constData());
            continue;
        }
        files.append(name);
    }
    return true;
}

// Reads, checks and handles the elements of one configuration against one
// or two packages.
class PacPatcher
{
public:
    // Holds references only: the builder and its logger must outlive the patcher.
    explicit PacPatcher(FotaPackBuilder& builder) : builder(builder), log(builder.logger) {}

    // Must succeed before run, because it fills doc, which run walks.
    bool openConfig(const QString& path);
    // single selects the one-package handlers, which read newPac only.
    bool run(bool single);

    // Not owned. addPacPatch and addSinglePacPatch point these at PacFile objects on their own
    // stacks, and oldPac stays null in single mode.
    PacFile* oldPac = nullptr;
    PacFile* newPac = nullptr;

private:
    // The first entry of an ID, as findFile gives it, through an index of
    // each package made once: a configuration may name every entry.
    PacFileEntry entryOf(const PacFile* pac, const QString& id);
    // Built on first use by entryOf, one per package, each constructed with the builder's
    // pacIdComparisons.
    std::unique_ptr<PacFile::EntryIndex> oldIndex;
    std::unique_ptr<PacFile::EntryIndex> newIndex;

    // Fail stops the run. Skip marks an element whose method is ignore, and its caller returns
    // true for it. Go continues to the patch.
    enum class Method { Fail, Skip, Go };

    // What a pacflash element asks for.
    struct FlashRule {
        QString id;
        quint32 flashName = 0;
        // A PacDiff value; remove never gets through, because elementMethod refuses it for flash.
        int method = 0;
        // A missing blocksize attribute reads as 0, which checkBlockSize then refuses.
        quint32 blockSize = 0;
        quint32 bundleBlocks = 0;
    };
    // What a pacsffs element asks for.
    struct SffsRule {
        QString id;
        QString mount;
        // Passed straight into the flash geometry that loadSffs builds for the image.
        quint32 ebSize = 0;
        quint32 pbSize = 0;
        // The element's own method plus per-file methods from its children, keyed by their name
        // attribute.
        FilePatchMethods methods;
    };

    Method elementMethod(const QDomElement& e, bool flash, int* method);
    // A method the element may not take: its place, then the format's line.
    void badMethod(const QDomElement& e, const QString& text, const char* expected);
    bool readFileMethods(const QDomElement& e, int method, FilePatchMethods* methods);
    // The element's method and, when it is to be patched, the methods of
    // its files (SFFS and cpio elements).
    Method fileMethods(const QDomElement& e, FilePatchMethods* methods);
    // The same element read by the diff and the full patches alike.
    Method flashRule(const QDomElement& e, FlashRule* rule);
    Method sffsRule(const QDomElement& e, SffsRule* rule);
    // Loads the image `which` ("old" or "new"), saying so when it fails.
    bool loadSffs(const PacFileEntry& geometryEntry, const PacFileEntry& entry, const SffsRule& rule,
                  const char* which, SffsLoader& fs);
    bool checkBlockSize(quint32 blockSize);

    bool flashPatch(const QDomElement& e);
    bool sffsPatch(const QDomElement& e);
    bool nvPatch(const QDomElement& e);
    bool cpioPatch(const QDomElement& e);
    bool singleFlashPatch(const QDomElement& e);
    bool singleSffsPatch(const QDomElement& e);
    bool singleNvPatch(const QDomElement& e);
    bool singleCpioPatch(const QDomElement& e);

    FotaPackBuilder& builder;
    const Logger& log;
    // The parsed configuration. run walks the root's children in document order.
    QDomDocument doc;
    // The configuration, for messages.
    QString configPath;
};

bool PacPatcher::openConfig(const QString& path)
{
    configPath = path;
    const QByteArray name = utf8(path);
    QByteArray text;
    // Reading is capped at kMaxTextFileSize.
    if (!readInputFile(log, path, text, kMaxTextFileSize))
        return false;
    XmlError error;
    if (!readXmlDocument(text, doc, error)) {
        // An empty file gets its own line before the parser's position message.
        if (text.isEmpty())
            log.error("%s is empty: a <pacdiff> document expected", name.constData());
        log.error("faile to parse %s, %s, line %d column%d", name.constData(), utf8(error.message).constData(),
                  error.line, error.column);
        return false;
    }
    // Only the root tag is checked here; run passes over unknown child tags.
    if (doc.documentElement().tagName() != QLatin1String("pacdiff")) {
        log.error("invalid root tag name");
        return false;
    }
    return true;
}

PacFileEntry PacPatcher::entryOf(const PacFile* pac, const QString& id)
{
    // Any pac other than oldPac uses newIndex. In single mode oldPac is null, so newPac gets
    // newIndex.
    std::unique_ptr<PacFile::EntryIndex>& index = pac == oldPac ? oldIndex : newIndex;
    if (!index) {
        index = std::make_unique<PacFile::EntryIndex>(builder.pacIdComparisons);
        pac->indexEntries(*index);
    }
    // A negative index means no match and yields a default entry, which isPresent reads as absent.
    const int at = index->find(id, -1);
    return at < 0 ? PacFileEntry() : pac->entries.at(at);
}

bool PacPatcher::run(bool single)
{
    const QDomElement root = doc.documentElement();
    // Elements are handled in document order. The first failure stops the walk, and the patches
    // already added stay in the builder. Tags other than the four leave ok true and are passed
    // over.
    for (QDomElement e = root.firstChildElement(); !e.isNull(); e = e.nextSiblingElement()) {
        const QString tag = e.tagName();
        bool ok = true;
        if (tag == QLatin1String("pacflash"))
            ok = single ? singleFlashPatch(e) : flashPatch(e);
        else if (tag == QLatin1String("pacsffs"))
            ok = single ? singleSffsPatch(e) : sffsPatch(e);
        else if (tag == QLatin1String("pacnv"))
            ok = single ? singleNvPatch(e) : nvPatch(e);
        else if (tag == QLatin1String("paccpio"))
            ok = single ? singleCpioPatch(e) : cpioPatch(e);
        if (!ok)
            return false;
    }
    return true;
}

void PacPatcher::badMethod(const QDomElement& e, const QString& text, const char* expected)
{
    // The configuration's place first: the format's own line names neither.
    log.error("%s:%d:%d: invalid %s method %s, %s expected", utf8(configPath).constData(), e.lineNumber(),
              e.columnNumber(), utf8(e.tagName()).constData(), shownField(text).constData(), expected);
    // The second line repeats the method text without the file position.
    log.error("invalid patch method: %s", utf8(text).constData());
}

PacPatcher::Method PacPatcher::elementMethod(const QDomElement& e, bool flash, int* method)
{
    // A missing method attribute means diff. For example, method="remove" is refused on a pacflash
    // but accepted on a pacsffs. method="ignore" returns Skip before any other attribute is read.
    const QString text = e.attribute("method");
    *method = text.isEmpty() ? int(PacDiffDiff) : enumValue(text, pacDiffActionTable);
    if (*method < 0 || (flash && *method == PacDiffRemove)) {
        badMethod(e, text, flash ? "diff, replace or ignore" : "diff, replace, ignore or remove");
        return Method::Fail;
    }
    if (*method == PacDiffIgnore) {
        log.debug("patch %s [ignore]", utf8(e.attribute("id")).constData());
        return Method::Skip;
    }
    return Method::Go;
}

bool PacPatcher::readFileMethods(const QDomElement& element, int method, FilePatchMethods* methods)
{
    methods->method = method;
    // Cleared first, so the map reflects this element alone. Children without a method attribute
    // are left to the element's method.
    methods->fileMethods.clear();
    for (QDomElement e = element.firstChildElement(); !e.isNull(); e = e.nextSiblingElement()) {
        const QString text = e.attribute("method");
        if (text.isEmpty())
            continue;
        const int value = enumValue(text, pacDiffActionTable);
        if (value < 0) {
            badMethod(e, text, "diff, replace, ignore or remove");
            return false;
        }
        methods->fileMethods.insert(e.attribute("name"), value);
    }
    return true;
}

PacPatcher::Method PacPatcher::fileMethods(const QDomElement& e, FilePatchMethods* methods)
{
    int method = 0;
    const Method m = elementMethod(e, false, &method);
    if (m != Method::Go)
        return m;
    // A bad method on any child fails the whole element.
    return readFileMethods(e, method, methods) ? Method::Go : Method::Fail;
}

PacPatcher::Method PacPatcher::flashRule(const QDomElement& e, FlashRule* rule)
{
    // id and flash are taken whatever the method. flash goes through flashNameValue, so only its
    // first four bytes count.
    rule->id = e.attribute("id");
    rule->flashName = flashNameValue(e.attribute("flash"));
    const Method m = elementMethod(e, true, &rule->method);
    if (m != Method::Go)
        return m;
    // Numbers of an ignored element are not looked at.
    if (!numberAttribute(log, configPath, e, "blocksize", &rule->blockSize) ||
        !numberAttribute(log, configPath, e, "bundleblock", &rule->bundleBlocks))
        return Method::Fail;
    return Method::Go;
}

PacPatcher::Method PacPatcher::sffsRule(const QDomElement& e, SffsRule* rule)
{
    // id and mount are taken whatever the method. ebsize, pbsize and then the children's methods
    // are read only when the element goes on.
    rule->id = e.attribute("id");
    rule->mount = e.attribute("mount");
    int method = 0;
    const Method m = elementMethod(e, false, &method);
    if (m != Method::Go)
        return m;
    if (!numberAttribute(log, configPath, e, "ebsize", &rule->ebSize) ||
        !numberAttribute(log, configPath, e, "pbsize", &rule->pbSize))
        return Method::Fail;
    if (!readFileMethods(e, method, &rule->methods))
        return Method::Fail;
    return Method::Go;
}

// The flash block device image of `entry`, with the geometry of
// `geometryEntry`, read as an SFFS file system.
bool PacPatcher::loadSffs(const PacFileEntry& geometryEntry, const PacFileEntry& entry, const SffsRule& rule,
                          const char* which, SffsLoader& fs)
{
    // Every failure below prints which image and which element failed, after the step's own
    // message.
    auto failed = [&]() {
        log.error("failed to load %s image", which);
        log.error("failed to patch %s sffs image", utf8(rule.id).constData());
        return false;
    };
    FlashGeometry geometry;
    // Keeps the low 24 bits of the entry's address, so 0x60123000 gives a start of 0x123000.
    geometry.phys_start = geometryEntry.Address & 0xFFFFFF;
    geometry.phys_size = geometryEntry.Size;
    geometry.eb_size = rule.ebSize;
    geometry.pb_size = rule.pbSize;

    QByteArray image;
    quint32 blockSize = 0;
    {
        FbdevLoaderV1 v1(log);
        FbdevLoaderV2 v2(log);
        FbdevLoader* loader = nullptr;
        // Version 1 is probed first, and v2 only when v1 does not recognise the image. Both
        // loaders live in this block so the pointer cannot outlive them. The image and block size
        // are taken out before the block ends.
        if (v1.probe(entry.content, geometry))
            loader = &v1;
        else if (v2.probe(entry.content, geometry))
            loader = &v2;
        if (!loader) {
            log.error("failed to check flash block device image geom");
            return failed();
        }
        if (!loader->load(entry.content, geometry)) {
            log.error("failed to load flash block device image");
            return failed();
        }
        image = loader->image();
        blockSize = loader->logicalBlockSize();
    }
    // The file system is read with the loader's logical block size. failed() runs only when
    // loading fails, and it returns false.
    return fs.loadImage(image, blockSize, 0) || failed();
}

bool PacPatcher::checkBlockSize(quint32 blockSize)
{
    // The target erases and writes whole flash blocks, as for lod images.
    if (blockSize == 0 || (blockSize & (blockSize - 1)) != 0) {
        log.error("block size %u is not pow of 2", blockSize);
        return false;
    }
    return true;
}

bool PacPatcher::flashPatch(const QDomElement& e)
{
    FlashRule rule;
    const Method m = flashRule(e, &rule);
    if (m != Method::Go)
        return m == Method::Skip;

    const QByteArray name = utf8(rule.id);
    const PacFileEntry oldEntry = entryOf(oldPac, rule.id);
    const PacFileEntry newEntry = entryOf(newPac, rule.id);
    // An element missing from either package is not an error: it is skipped with true.
    if (!isPresent(oldEntry) || !isPresent(newEntry)) {
        log.debug("pacflash %s not exist in both, ignored", name.constData());
        return true;
    }
    // One base serves old and new, so both entries must sit at the same address.
    if (oldEntry.Address != newEntry.Address) {
        log.error("pacflash address mismatch old/0x%x new/0x%x", oldEntry.Address, newEntry.Address);
        return false;
    }
    if (!checkBlockSize(rule.blockSize))
        return false;
    const quint32 base = oldEntry.Address & 0xFFFFFF;
    // replace passes empty old data, so the new image goes in without reference to the old one.
    if (rule.method == PacDiffReplace) {
        log.debug("patch %s [replace] at 0x%x: %d -> %d", name.constData(), oldEntry.Address,
                  oldEntry.content.size(), newEntry.content.size());
        builder.addFlashPatch(QByteArray(), newEntry.content, rule.flashName, base, rule.blockSize,
                              rule.bundleBlocks);
    } else {
        log.debug("patch %s at 0x%x: %d -> %d", name.constData(), oldEntry.Address, oldEntry.content.size(),
                  newEntry.content.size());
        builder.addFlashPatch(oldEntry.content, newEntry.content, rule.flashName, base, rule.blockSize,
                              rule.bundleBlocks);
    }
    return true;
}

bool PacPatcher::sffsPatch(const QDomElement& e)
{
    SffsRule rule;
    const Method m = sffsRule(e, &rule);
    if (m != Method::Go)
        return m == Method::Skip;

    const QByteArray name = utf8(rule.id);
    const PacFileEntry oldEntry = entryOf(oldPac, rule.id);
    const PacFileEntry newEntry = entryOf(newPac, rule.id);
    if (!isPresent(oldEntry) || !isPresent(newEntry)) {
        log.debug("pacsffs %s not exist in both, ignored", name.constData());
        return true;
    }
    log.debug("patch %s at 0x%x: %d -> %d", name.constData(), oldEntry.Address, oldEntry.content.size(),
              newEntry.content.size());

    SffsLoader oldFs(log);
    SffsLoader newFs(log);
    // The old entry's address and size serve as geometry for both images, so the new image is read
    // with the old partition's start and size.
    if (!loadSffs(oldEntry, oldEntry, rule, "old", oldFs) || !loadSffs(oldEntry, newEntry, rule, "new", newFs))
        return false;
    // mount becomes the directory under which the file patches are placed.
    if (!builder.addSffsPatch(oldFs, newFs, rule.mount, &rule.methods)) {
        log.error("failed to patch %s sffs image", name.constData());
        return false;
    }
    return true;
}

bool PacPatcher::nvPatch(const QDomElement& e)
{
    const QString id = e.attribute("id");
    const PacFileEntry oldEntry = entryOf(oldPac, id);
    const PacFileEntry newEntry = entryOf(newPac, id);
    if (!isPresent(oldEntry) || !isPresent(newEntry)) {
        log.debug("pacnv %s not exist in both, ignored", utf8(id).constData());
        return true;
    }
    NvBinImage oldNv(log);
    NvBinImage newNv(log);
    // Content shorter than 8 bytes is refused before loadData sees it.
    if (oldEntry.content.size() < 8 || !oldNv.loadData(oldEntry.content)) {
        log.error("failed to load old nvbin");
        return false;
    }
    if (newEntry.content.size() < 8 || !newNv.loadData(newEntry.content)) {
        log.error("failed to load new nvbin");
        return false;
    }

    QList<PacNvRule> rules;
    if (!readNvRules(log, configPath, e, &rules))
        return false;
    // Holds only the ids of rules whose item data differ between the two images. Numeric onchange
    // values therefore match only when they are themselves rule ids.
    QSet<quint32> changed;
    for (const PacNvRule& rule : rules) {
        if (oldNv.itemData(int(rule.id)) != newNv.itemData(int(rule.id)))
            changed.insert(rule.id);
    }

    // Each rule removes its own file, in rule order: two rules with one id
    // name two files.
    for (const PacNvRule& rule : rules) {
        // Only items the old image holds can trigger a removal.
        if (!oldNv.hasItem(int(rule.id)))
            continue;
        bool remove = false;
        // Order of decision: missing from new or always removes; otherwise never keeps; otherwise
        // any removes on any change; otherwise one of ids must have changed. For example, a rule
        // with onchange 7 and 9 fires when item 7 or item 9 changed. A rule without children never
        // fires.
        if (!newNv.hasItem(int(rule.id)) || rule.always)
            remove = true;
        else if (rule.never)
            remove = false;
        else
            remove = rule.any ? !changed.isEmpty() : rule.ids.intersects(changed);
        if (!remove)
            continue;
        log.debug("remove file: \"%s\"", utf8(rule.runningnv).constData());
        // The old item's data goes with the remove.
        builder.addRemoveFile("/", rule.runningnv, oldNv.itemData(int(rule.id)));
    }
    return true;
}

bool PacPatcher::cpioPatch(const QDomElement& e)
{
    const QString id = e.attribute("id");
    FilePatchMethods methods;
    const Method m = fileMethods(e, &methods);
    if (m != Method::Go)
        return m == Method::Skip;

    const PacFileEntry oldEntry = entryOf(oldPac, id);
    const PacFileEntry newEntry = entryOf(newPac, id);
    // Unlike the flash and sffs handlers, an archive present in only one package is still handled.
    // The missing side's empty content is passed to setData like any other.
    if (!isPresent(oldEntry) && !isPresent(newEntry)) {
        log.debug("paccpio %s not exist in both, ignored", utf8(id).constData());
        return true;
    }
    CpioArchive oldArchive(log);
    CpioArchive newArchive(log);
    if (!oldArchive.setData(oldEntry.content)) {
        log.error("failed to load old cpio");
        return false;
    }
    if (!newArchive.setData(newEntry.content)) {
        log.error("failed to load new cpio");
        return false;
    }

    QStringList oldNames;
    QStringList newNames;
    if (!archiveFiles(log, oldArchive, oldNames) || !archiveFiles(log, newArchive, newNames))
        return false;
    // Sets, not list walks: an archive may hold tens of thousands of files.
    const QSet<QString> inOld(oldNames.cbegin(), oldNames.cend());
    const QSet<QString> inNew(newNames.cbegin(), newNames.cend());
    QSet<QString> seen;
    // Each name is visited once, old list first. addFilePatch works out from hasOld and hasNew
    // whether the file is patched, inserted or removed.
    for (const QStringList* list : {&oldNames, &newNames}) {
        for (const QString& n : *list) {
            if (seen.contains(n))
                continue;
            seen.insert(n);
            const bool hasOld = inOld.contains(n);
            const bool hasNew = inNew.contains(n);
            builder.addFilePatch("/", n, hasOld ? oldArchive.fileData(n) : QByteArray(),
                                 hasNew ? newArchive.fileData(n) : QByteArray(), hasOld, hasNew, &methods);
        }
    }
    return true;
}

bool PacPatcher::singleFlashPatch(const QDomElement& e)
{
    FlashRule rule;
    const Method m = flashRule(e, &rule);
    if (m != Method::Go)
        return m == Method::Skip;

    const QByteArray name = utf8(rule.id);
    const PacFileEntry entry = entryOf(newPac, rule.id);
    if (!isPresent(entry)) {
        log.debug("pacflash %s not exist, ignored", name.constData());
        return true;
    }
    if (!checkBlockSize(rule.blockSize))
        return false;
    log.debug("patch %s at 0x%x: %d", name.constData(), entry.Address, entry.content.size());
    // With no old image, the whole new image is written with empty old data at the entry's own
    // base. No address comparison is possible here.
    builder.addFlashPatch(QByteArray(), entry.content, rule.flashName, entry.Address & 0xFFFFFF, rule.blockSize,
                          rule.bundleBlocks);
    return true;
}

bool PacPatcher::singleSffsPatch(const QDomElement& e)
{
    SffsRule rule;
    const Method m = sffsRule(e, &rule);
    if (m != Method::Go)
        return m == Method::Skip;

    const QByteArray name = utf8(rule.id);
    const PacFileEntry entry = entryOf(newPac, rule.id);
    if (!isPresent(entry)) {
        log.debug("pacsffs %s not exist, ignored", name.constData());
        return true;
    }
    log.debug("patch %s at 0x%x: %d", name.constData(), entry.Address, entry.content.size());
    SffsLoader fs(log);
    if (!loadSffs(entry, entry, rule, "new", fs))
        return false;
    // With only one image, addSffsFullPatch rewrites every file in it that is not ignored.
    return builder.addSffsFullPatch(fs, rule.mount, &rule.methods);
}

bool PacPatcher::singleNvPatch(const QDomElement& e)
{
    const QString id = e.attribute("id");
    const PacFileEntry entry = entryOf(newPac, id);
    if (!isPresent(entry)) {
        log.debug("pacnv %s not exist, ignored", utf8(id).constData());
        return true;
    }
    NvBinImage nv(log);
    if (entry.content.size() < 8 || !nv.loadData(entry.content)) {
        log.error("failed to load new nvbin");
        return false;
    }
    QList<PacNvRule> rules;
    if (!readNvRules(log, configPath, e, &rules))
        return false;
    // With no old image nothing can be compared, so every rule except never removes its file, with
    // empty data.
    for (const PacNvRule& rule : rules) {
        if (rule.never)
            continue;
        log.debug("remove file: \"%s\"", utf8(rule.runningnv).constData());
        builder.addRemoveFile("/", rule.runningnv, QByteArray());
    }
    return true;
}

bool PacPatcher::singleCpioPatch(const QDomElement& e)
{
    const QString id = e.attribute("id");
    FilePatchMethods methods;
    const Method m = fileMethods(e, &methods);
    if (m != Method::Go)
        return m == Method::Skip;

    const PacFileEntry entry = entryOf(newPac, id);
    if (!isPresent(entry)) {
        log.debug("paccpio %s not exist, ignored", utf8(id).constData());
        return true;
    }
    CpioArchive archive(log);
    if (!archive.setData(entry.content)) {
        log.error("failed to load new cpio");
        return false;
    }
    QStringList names;
    if (!archiveFiles(log, archive, names))
        return false;
    // Each regular file that is not ignored is given as a remove with empty data, followed by an
    // insert of its new contents.
    for (const QString& n : names) {
        const QByteArray name = utf8(n);
        if (methods.methodOf(n) == PacDiffIgnore) {
            log.debug("patch file [ignore]: \"%s\"", name.constData());
            continue;
        }
        const QByteArray data = archive.fileData(n);
        log.debug("patch replace file: \"%s\" %d", name.constData(), data.size());
        builder.addRemoveFile("/", n, QByteArray());
        builder.addInsertFile("/", n, data);
    }
    return true;
}

} // namespace

bool FotaPackBuilder::addPacPatch(const QString& oldPac, const QString& newPac, const QString& xmlPath)
{
    // Both packages must parse before the configuration is even opened.
    PacFile oldFile(logger);
    if (!oldFile.load(oldPac)) {
        logger.error("failed to parse old pac");
        return false;
    }
    PacFile newFile(logger);
    if (!newFile.load(newPac)) {
        logger.error("failed to parse new pac");
        return false;
    }
    PacPatcher patcher(*this);
    patcher.oldPac = &oldFile;
    patcher.newPac = &newFile;
    // The && keeps run from starting on a configuration that failed to open.
    const bool ok = patcher.openConfig(xmlPath) && patcher.run(false);
    // Added after run whatever its outcome, so failed runs are counted too.
    pacIdComparisons += oldFile.idComparisons() + newFile.idComparisons();
    return ok;
}

bool FotaPackBuilder::addSinglePacPatch(const QString& pac, const QString& xmlPath)
{
    PacFile file(logger);
    if (!file.load(pac)) {
        logger.error("failed to parse pac");
        return false;
    }
    PacPatcher patcher(*this);
    // Only newPac is set, which is why run(true) is used: every single handler reads newPac alone.
    patcher.newPac = &file;
    const bool ok = patcher.openConfig(xmlPath) && patcher.run(true);
    pacIdComparisons += file.idComparisons();
    return ok;
}
