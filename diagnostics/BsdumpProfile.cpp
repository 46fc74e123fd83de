/*
 * Reads bsdump.xml profiles into lists of DumpRegion and DumpCpu. load opens and parses the XML
 * and picks the named profile under the root. parseProfile then takes the profile's own region
 * children, appends the regions of each group named by an include_regions child, and adds a core
 * for each cpu child whose sw text is known. Numeric attributes go through numberAttribute, whose
 * messages name the file and line, so path_ is set before any parsing. listBsdumpProfiles reads
 * the same file only for the profile names.
 */
#include "BsdumpProfile.h"

#include "FileIo.h"
#include "Format.h"
#include "XmlDocument.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDomDocument>
#include <QFile>
#include <QHash>

namespace {

// One sw text and the DumpCpuType it selects; several texts share a type.
struct SwName
{
    const char* text;
    int type;
};

// The input is upper-cased before matching, so a text here is only ever found if it is upper case.
const SwName kSwNames[] = {
    {"6120AP", DumpCpu6120Ap},         {"6120CP", DumpCpu6120Cp},
    {"7120", DumpCpu7120},             {"5190SX", DumpCpuMipsSx},
    {"5140SX", DumpCpuMipsSx},         {"5190", DumpCpuMipsFreeRtos},
    {"5140", DumpCpuMipsFreeRtos},     {"5190BCPU", DumpCpuMipsBcpu},
    {"5140BCPU", DumpCpuMipsBcpu},
};

// The document of the file; false after logging why. `opened` tells
// whether the file could be read at all.
bool readDocument(const Logger& logger, const QString& path, QDomDocument& doc, bool* opened = nullptr)
{
    // The whole file lands in this buffer, and data() hands its bytes to the XML reader.
    QBuffer file;
    const bool read = openTextInput(logger, path, file);
    if (opened)
        *opened = read;
    if (!read)
        return false;
    XmlError error;
    if (!readXmlDocument(file.data(), doc, error)) {
        logger.error("failed to parse XML from %s, %s, line %d column %d", path.toUtf8().constData(),
                     error.message.toUtf8().constData(), error.line, error.column);
        return false;
    }
    return true;
}

}  // namespace

QString bsdumpConfigPath()
{
    // Built from the program's directory, not the working directory, so the path is the same
    // wherever the program is started.
    return QCoreApplication::applicationDirPath() + "/setting/bsdump.xml";
}

QDomElement findNamedElement(const QDomElement& parent, const QString& tag, const QString& attribute,
                             const QString& value)
{
    // A null parent yields null without walking, so a lookup under a missing element simply finds
    // nothing.
    if (parent.isNull())
        return QDomElement();
    for (QDomElement e = parent.firstChildElement(tag); !e.isNull(); e = e.nextSiblingElement(tag)) {
        if (e.attribute(attribute) == value)
            return e;
    }
    return QDomElement();
}

int dumpCpuTypeFromSw(const QString& sw)
{
    // Upper-casing makes the match ignore case: "5190bcpu" gives DumpCpuMipsBcpu, and an unlisted
    // text gives -1.
    const QString upper = sw.toUpper();
    for (const SwName& n : kSwNames) {
        if (upper == QLatin1String(n.text))
            return n.type;
    }
    return -1;
}

bool BsdumpProfileReader::load(const QString& path, const QString& profileName)
{
    QDomDocument doc;
    bool opened = false;
    const bool read = readDocument(logger, path, doc, &opened);
    // A file that can't be read leaves the lists as they were.
    if (opened) {
        // A file that opens but fails to parse still clears both lists, as does a missing profile
        // below, so a false result can leave empty lists.
        regions.clear();
        cpus.clear();
    }
    if (!read)
        return false;
    // Set before any numberAttribute call, whose messages name this path.
    path_ = path;
    const QDomElement root = doc.documentElement();
    const QDomElement profile = findNamedElement(root, "profile", "name", profileName);
    if (profile.isNull()) {
        logger.error("profile %s not exist", profileName.toUtf8().constData());
        return false;
    }
    return parseProfile(root, profile);
}

bool BsdumpProfileReader::numberAttribute(const QDomElement& element, const char* name, quint32& value,
                                          quint32 fallback)
{
    // Absence is not an error: base, size, skip, addr and value fall back to 0, and mask to
    // 0xFFFFFFFF.
    if (!element.hasAttribute(name)) {
        value = fallback;
        return true;
    }
    // A mistyped address or size would dump, or skip, some other memory. An
    // empty attribute always read as 0, which is what a missing one reads as
    // unless its default is another (mask): that one is refused.
    return readNumberField(logger, filePlace(path_, element.lineNumber()), name, element.attribute(name), value,
                           0xFFFFFFFFu, Notation::C, fallback == 0 ? EmptyField::Zero : EmptyField::Refused);
}

bool BsdumpProfileReader::parseProfile(const QDomElement& root, const QDomElement& profile)
{
    // The profile's own regions come first in document order. Included groups are appended after
    // them, in the order of their include_regions elements.
    if (!parseRegions(profile, regions))
        return false;
    // The groups by name, the first of a name as findNamedElement finds
    // it, gathered once at the first include.
    QHash<QString, QDomElement> groups;
    bool grouped = false;
    for (QDomElement e = profile.firstChildElement(); !e.isNull(); e = e.nextSiblingElement()) {
        const QString tag = e.tagName();
        if (tag == QLatin1String("include_regions")) {
            // The root's groups are gathered only at the first include, so a profile without
            // includes never walks them. Every later include is a single hash lookup.
            if (!grouped) {
                for (QDomElement g = root.firstChildElement("regions"); !g.isNull();
                     g = g.nextSiblingElement("regions")) {
                    ++groupsLookedAt_;
                    const QString name = g.attribute("name");
                    // Only the first group of a name is kept, matching what findNamedElement would
                    // pick.
                    if (!groups.contains(name))
                        groups.insert(name, g);
                }
                grouped = true;
            }
            ++groupsLookedAt_;
            // An unknown name yields a null element, which parseRegions reads as an empty group.
            // The include then adds nothing and does not fail.
            const QDomElement group = groups.value(e.attribute("name"));
            QList<DumpRegion> included;
            if (!parseRegions(group, included))
                return false;
            regions += included;
        } else if (tag == QLatin1String("cpu")) {
            const QString sw = e.attribute("sw").toUpper();
            const int type = dumpCpuTypeFromSw(sw);
            // A cpu with an unknown sw is skipped without an error; its addr is never read, so a
            // bad addr there does not fail the load.
            if (type < 0)
                continue;
            DumpCpu cpu;
            cpu.name = e.attribute("name");
            cpu.elf = e.attribute("elf");
            cpu.type = type;
            if (!numberAttribute(e, "addr", cpu.addr))
                return false;
            logger.debug("cpu %s, type %s, address 0x%x", cpu.name.toUtf8().constData(), sw.toUtf8().constData(),
                         cpu.addr);
            cpus.append(cpu);
        }
    }
    return true;
}

bool BsdumpProfileReader::parseRegions(const QDomElement& element, QList<DumpRegion>& result)
{
    // Cleared first so each included group starts empty; a failure partway leaves the regions read
    // so far.
    result.clear();
    if (element.isNull())
        return true;
    for (QDomElement e = element.firstChildElement("region"); !e.isNull(); e = e.nextSiblingElement("region")) {
        DumpRegion region;
        region.title = e.attribute("title");
        quint32 skip = 0;
        if (!numberAttribute(e, "base", region.base) || !numberAttribute(e, "size", region.size) ||
            !numberAttribute(e, "skip", skip))
            return false;
        // Only skip="1" disables a region. Any other value, 2 for instance, leaves it enabled.
        region.enabled = skip != 1;
        for (QDomElement r = e.firstChildElement("require"); !r.isNull(); r = r.nextSiblingElement("require")) {
            RegionRequire req;
            // Without a mask the whole word is compared. With mask 0xFF and value 0x5A, the
            // require holds when the word at addr ends in the byte 0x5A.
            if (!numberAttribute(r, "addr", req.addr) || !numberAttribute(r, "mask", req.mask, 0xFFFFFFFF) ||
                !numberAttribute(r, "value", req.value))
                return false;
            region.requires.append(req);
        }
        logger.debug("section %s /%d: 0x%08x size 0x%x", region.title.toUtf8().constData(), region.enabled ? 1 : 0,
                     region.base, region.size);
        // Disabled regions stay in the list, marked by enabled false.
        result.append(region);
    }
    return true;
}

QStringList listBsdumpProfiles(const Logger& logger, const QString& path)
{
    QStringList names;
    QDomDocument doc;
    // readDocument has already logged a read or parse failure; no names are returned then.
    if (!readDocument(logger, path, doc))
        return names;
    const QDomElement root = doc.documentElement();
    for (QDomElement e = root.firstChildElement("profile"); !e.isNull(); e = e.nextSiblingElement("profile"))
        names.append(e.attribute("name"));
    return names;
}
