#include "BsdumpProfile.h"

#include "FileIo.h"
#include "Format.h"
#include "XmlDocument.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDomDocument>
#include <QFile>

namespace {

struct SwName
{
    const char* text;
    int type;
};

const SwName kSwNames[] = {
    {"6120AP", DumpCpu6120Ap},         {"6120CP", DumpCpu6120Cp},
    {"7120", DumpCpu7120},             {"5190SX", DumpCpuMipsSx},
    {"5140SX", DumpCpuMipsSx},         {"5190", DumpCpuMipsFreeRtos},
    {"5140", DumpCpuMipsFreeRtos},     {"5190BCPU", DumpCpuMipsBcpu},
    {"5140BCPU", DumpCpuMipsBcpu},
};

// Numbers of the file: base 0, anything else 0.
quint32 numberAttribute(const QDomElement& element, const QString& name, const QString& fallback = "0")
{
    return parseNumber(element.attribute(name, fallback));
}

// The document of the file; false after logging why. `opened` tells
// whether the file could be read at all.
bool readDocument(const Logger& logger, const QString& path, QDomDocument& doc, bool* opened = nullptr)
{
    QBuffer file;
    const bool read = openTextInput(path, file);
    if (opened)
        *opened = read;
    if (!read) {
        logger.error("failed to open %s for read", path.toUtf8().constData());
        return false;
    }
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
    return QCoreApplication::applicationDirPath() + "/setting/bsdump.xml";
}

QDomElement findNamedElement(const QDomElement& parent, const QString& tag, const QString& attribute,
                             const QString& value)
{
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
        regions.clear();
        cpus.clear();
    }
    if (!read)
        return false;
    const QDomElement root = doc.documentElement();
    const QDomElement profile = findNamedElement(root, "profile", "name", profileName);
    if (profile.isNull()) {
        logger.error("profile %s not exist", profileName.toUtf8().constData());
        return false;
    }
    return parseProfile(root, profile);
}

bool BsdumpProfileReader::parseProfile(const QDomElement& root, const QDomElement& profile)
{
    regions = parseRegions(profile);
    for (QDomElement e = profile.firstChildElement(); !e.isNull(); e = e.nextSiblingElement()) {
        const QString tag = e.tagName();
        if (tag == QLatin1String("include_regions")) {
            const QDomElement group = findNamedElement(root, "regions", "name", e.attribute("name"));
            regions += parseRegions(group);
        } else if (tag == QLatin1String("cpu")) {
            const QString sw = e.attribute("sw").toUpper();
            const int type = dumpCpuTypeFromSw(sw);
            if (type < 0)
                continue;
            DumpCpu cpu;
            cpu.name = e.attribute("name");
            cpu.elf = e.attribute("elf");
            cpu.type = type;
            cpu.addr = numberAttribute(e, "addr");
            logger.debug("cpu %s, type %s, address 0x%x", cpu.name.toUtf8().constData(), sw.toUtf8().constData(),
                         cpu.addr);
            cpus.append(cpu);
        }
    }
    return true;
}

QList<DumpRegion> BsdumpProfileReader::parseRegions(const QDomElement& element)
{
    QList<DumpRegion> result;
    if (element.isNull())
        return result;
    for (QDomElement e = element.firstChildElement("region"); !e.isNull(); e = e.nextSiblingElement("region")) {
        DumpRegion region;
        region.title = e.attribute("title");
        region.base = numberAttribute(e, "base");
        region.size = numberAttribute(e, "size");
        region.enabled = numberAttribute(e, "skip") != 1;
        for (QDomElement r = e.firstChildElement("require"); !r.isNull(); r = r.nextSiblingElement("require")) {
            RegionRequire req;
            req.addr = numberAttribute(r, "addr");
            req.mask = numberAttribute(r, "mask", "0xffffffff");
            req.value = numberAttribute(r, "value");
            region.requires.append(req);
        }
        logger.debug("section %s /%d: 0x%08x size 0x%x", region.title.toUtf8().constData(), region.enabled ? 1 : 0,
                     region.base, region.size);
        result.append(region);
    }
    return result;
}

QStringList listBsdumpProfiles(const Logger& logger, const QString& path)
{
    QStringList names;
    QDomDocument doc;
    if (!readDocument(logger, path, doc))
        return names;
    const QDomElement root = doc.documentElement();
    for (QDomElement e = root.firstChildElement("profile"); !e.isNull(); e = e.nextSiblingElement("profile"))
        names.append(e.attribute("name"));
    return names;
}
