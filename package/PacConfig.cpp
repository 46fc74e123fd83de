// The BMAConfig document that travels inside every package.

#include "PacFile.h"

#include "Format.h"
#include "XmlDocument.h"

#include <QDomDocument>
#include <QDomElement>
#include <QDomNodeList>

#include <initializer_list>
#include <utility>

namespace {

using Attributes = std::initializer_list<std::pair<const char*, QString>>;

// Writes the document in QDomDocument's text form with an indent of one,
// but with attributes in a fixed order: QDom orders them by a hash seeded
// per process, which would change a package's bytes and checksums from one
// run to the next.
class ConfigWriter
{
public:
    // Writes the start tag with its attributes and ends it with ">" on its own line, then deepens
    // the indent by one so the children sit one space further in; every open needs a later close
    // with the same tag, and the tags are not checked.
    void open(const char* tag, Attributes attrs = {})
    {
        startTag(tag, attrs);
        out_ += ">\n";
        ++depth_;
    }
    // Lowers the depth before indenting so the end tag lines up with its start tag: open("A") at
    // depth 0 writes "<A>\n" and sets depth 1, and close("A") drops back to 0 and writes "</A>\n".
    void close(const char* tag)
    {
        --depth_;
        indent();
        out_ += "</";
        out_ += tag;
        out_ += ">\n";
    }
    // Self-closing element at the current depth; the depth is left unchanged because nothing nests
    // inside it.
    void empty(const char* tag, Attributes attrs = {})
    {
        startTag(tag, attrs);
        out_ += "/>\n";
    }
    // Element with text content on a single line, escaped as text and not as an attribute, so
    // quotes, tabs and newlines stay literal: text("Size", "0x10") at depth 3 gives "
    // <Size>0x10</Size>\n".
    void text(const char* tag, const QString& value)
    {
        startTag(tag, {});
        out_ += '>';
        out_ += escape(value, false).toUtf8();
        out_ += "</";
        out_ += tag;
        out_ += ">\n";
    }
    // Returns what has been written so far; the writer keeps its state and can go on writing.
    QByteArray bytes() const { return out_; }

private:
    // One space per nesting level, which is the indent of one that QDomDocument uses.
    void indent() { out_.append(QByteArray(depth_, ' ')); }
    // Attributes are written in the order of the initializer list, and that order is what keeps
    // the bytes the same from run to run; the tag is left open so that the caller can end it with
    // ">" or "/>".
    void startTag(const char* tag, Attributes attrs)
    {
        indent();
        out_ += '<';
        out_ += tag;
        for (const auto& a : attrs) {
            out_ += ' ';
            out_ += a.first;
            out_ += "=\"";
            out_ += escape(a.second, true).toUtf8();
            out_ += '"';
        }
    }
    // QDom's escapes; characters XML cannot hold at all are left out, so
    // the document always reads back.
    static QString escape(const QString& s, bool attribute)
    {
        QString r;
        r.reserve(s.size());
        // Surrogate pairs become single code points here, so the range test below can admit
        // characters above 0xFFFF.
        const QVector<uint> points = s.toUcs4();
        for (uint c : points) {
            // The checks look at `r`, the escaped output so far; ">" is escaped only after "]]"
            // because "]]>" may not appear in content, and "<" and "&" are escaped everywhere.
            if (c == '<')
                r += QLatin1String("&lt;");
            else if (c == '&')
                r += QLatin1String("&amp;");
            else if (c == '>' && r.endsWith(QLatin1String("]]")))
                r += QLatin1String("&gt;");
            else if (attribute && c == '"')
                r += QLatin1String("&quot;");
            else if (attribute && c == '\n')
                r += QLatin1String("&#xa;");
            else if (attribute && c == '\t')
                r += QLatin1String("&#x9;");
            else if (c == '\r')
                r += QLatin1String("&#xd;");
            else if (c == 0x9 || c == 0xA || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
                     (c >= 0x10000 && c <= 0x10FFFF))
                r += QString::fromUcs4(&c, 1);
        }
        return r;
    }

    // The document built so far, as UTF-8.
    QByteArray out_;
    // Current nesting level; open adds one and close takes one away.
    int depth_ = 0;
};

// Boolean as "1" or "0"; the bool overload of xmlNumber reads it back in decimal, and it treats
// any nonzero value as true.
QString flag(bool b)
{
    return b ? QStringLiteral("1") : QStringLiteral("0");
}

// Lowercase hex without zero padding, for example 4096 becomes "0x1000".
QString hex(quint32 v)
{
    return formatString("0x%x", v);
}

// Where an element of the document stands: "<package>: <entry>:<line>:<column>".
QByteArray placeOf(const QByteArray& where, const QDomElement& e)
{
    return where + ':' + QByteArray::number(e.lineNumber()) + ':' + QByteArray::number(e.columnNumber());
}

// The first line of a refusal of an element by its tag: its place, the tag
// and what may stand there. The line after it is the reader's own.
void refuseTag(const Logger& log, const QByteArray& where, const QDomElement& e, const char* parent,
               const char* expected)
{
    // Logs only; each caller adds its own line after this one and then returns false.
    log.error("%s: element %s under %s, %s expected", placeOf(where, e).constData(),
              shownField(e.tagName()).constData(), parent, expected);
}

} // namespace

QByteArray PacFile::xmlWhere() const
{
    // Falls back to "pac xml" when the entry has no name, and puts the package path in front when
    // there is one, for example "fw.pac: pac xml".
    const QByteArray entry = xmlName_.isEmpty() ? QByteArray("pac xml") : utf8(xmlName_);
    return path_.isEmpty() ? entry : utf8(path_) + ": " + entry;
}

bool PacFile::xmlNumber(const QDomElement& e, const char* attribute, quint32& value) const
{
    // Callers pass nullptr as the attribute for elements whose number is their text, such as ID,
    // Base and Size.
    return readXmlNumber(log_, xmlWhere(), e, attribute, value);
}

bool PacFile::xmlNumber(const QDomElement& e, const char* attribute, bool& flag) const
{
    // Read in decimal with the full 32-bit range, and any nonzero value counts as true ("2" gives
    // true); on failure `flag` is left untouched.
    quint32 value = 0;
    if (!readXmlNumber(log_, xmlWhere(), e, attribute, value, 0xFFFFFFFFu, Notation::Decimal))
        return false;
    flag = value != 0;
    return true;
}

QByteArray PacFile::buildXml() const
{
    // Elements and attributes always come out in the same order; FlashTypeID and Mode are written
    // from the header fields, while parseXml skips them and keeps the header's values.
    ConfigWriter w;
    w.open("BMAConfig");
    w.open("ProductList");
    w.open("Product", {{"name", ProdName}});
    w.text("SchemeName", SchemeName);
    w.text("FlashTypeID", QString::number(FlashType));
    w.text("Mode", QString::number(Mode));
    // With no NV items, NVBackup is written self-closing, the form QDom gives an element that has
    // no children.
    if (nvItems.isEmpty()) {
        w.empty("NVBackup", {{"backup", flag(NvBackup)}});
    } else {
        w.open("NVBackup", {{"backup", flag(NvBackup)}});
        for (const PacNvItem& item : nvItems) {
            w.open("NVItem", {{"name", item.Name}, {"backup", flag(item.Backup)}});
            w.text("ID", hex(item.ID));
            // BackupFlag gets children only for the flags that are set, each as an NVFlag with
            // check="1"; parseNvItem skips any NVFlag whose check is not "1".
            if (!item.Replace && !item.Continue) {
                w.empty("BackupFlag", {{"use", flag(item.Use)}});
            } else {
                w.open("BackupFlag", {{"use", flag(item.Use)}});
                if (item.Replace)
                    w.empty("NVFlag", {{"name", QStringLiteral("Replace")}, {"check", QStringLiteral("1")}});
                if (item.Continue)
                    w.empty("NVFlag", {{"name", QStringLiteral("Continue")}, {"check", QStringLiteral("1")}});
                w.close("BackupFlag");
            }
            w.close("NVItem");
        }
        w.close("NVBackup");
    }
    w.close("Product");
    w.close("ProductList");
    w.open("SchemeList");
    // With no entries, Scheme is written self-closing, in the same way as NVBackup above.
    if (entries.isEmpty()) {
        w.empty("Scheme", {{"name", SchemeName}});
    } else {
        w.open("Scheme", {{"name", SchemeName}});
        // One File element per entry, in entry order; Flag is written here, but parseFileElement
        // skips it, so on reading the entry's Flag keeps the value it already had.
        for (const PacFileEntry& e : entries) {
            w.open("File");
            w.text("ID", e.ID);
            w.text("IDAlias", e.IDAlias);
            w.text("Type", e.Type);
            w.open("Block");
            w.text("Base", hex(e.Address));
            w.text("Size", hex(e.Size));
            w.close("Block");
            w.text("Flag", QString::number(e.Flag));
            w.text("CheckFlag", flag(e.XmlCheck));
            w.text("Description", e.Description);
            w.close("File");
        }
        w.close("Scheme");
    }
    w.close("SchemeList");
    w.close("BMAConfig");
    return w.bytes();
}

void PacFile::indexEntries(EntryIndex& index) const
{
    // Maps each entry's ID to its position in `entries`, so that File elements can find their
    // entry by ID.
    for (int i = 0; i < entries.size(); ++i)
        index.add(entries.at(i).ID, i);
}

bool PacFile::parseXml(const QByteArray& xml)
{
    // A new index over the current entries; the two-argument form accepts an index the caller
    // already holds.
    EntryIndex index(idComparisons_);
    indexEntries(index);
    return parseXml(xml, index);
}

bool PacFile::parseXml(const QByteArray& xml, const EntryIndex& index)
{
    // The entries must already be loaded: a File element only fills in the entry whose ID it names
    // and never adds one, and a failure partway through leaves changes from the elements read
    // before it.
    QDomDocument doc;
    XmlError error;
    if (!readXmlDocument(xml, doc, error)) {
        // Either " in <path>" or nothing, so the message still reads well when the package has no
        // path.
        const QByteArray where = path_.isEmpty() ? QByteArray() : " in " + utf8(path_);
        log_.error("failed to parse pac xml%s, %s, line %d column %d", where.constData(),
                   utf8(error.message).constData(), error.line, error.column);
        return false;
    }
    const QDomElement root = doc.documentElement();
    // The root is checked by its tag alone; its attributes are not read.
    if (root.tagName() != QLatin1String("BMAConfig")) {
        log_.error("%s: root element %s, BMAConfig expected", placeOf(xmlWhere(), root).constData(),
                   shownField(root.tagName()).constData());
        log_.error("invalid pac xml root tag name");
        return false;
    }
    // ProductList and SchemeList may each appear any number of times and in any order; every
    // occurrence is read.
    for (QDomElement top = root.firstChildElement(); !top.isNull(); top = top.nextSiblingElement()) {
        const QString topTag = top.tagName();
        if (topTag == QLatin1String("ProductList")) {
            for (QDomElement product = top.firstChildElement(); !product.isNull();
                 product = product.nextSiblingElement()) {
                if (product.tagName() != QLatin1String("Product")) {
                    refuseTag(log_, xmlWhere(), product, "ProductList", "Product");
                    log_.error("pac xml invalid tag under ProductList: %s", product.tagName().toUtf8().constData());
                    return false;
                }
                // The name must equal the header's ProdName exactly, and a mismatch rejects the
                // whole document.
                if (product.attribute("name") != ProdName) {
                    log_.error("%s: Product name %s, the header's ProdName is %s",
                               placeOf(xmlWhere(), product).constData(),
                               shownField(product.attribute("name")).constData(), shownField(ProdName).constData());
                    log_.error("pac xml product name mismatch");
                    return false;
                }
                for (QDomElement child = product.firstChildElement(); !child.isNull();
                     child = child.nextSiblingElement()) {
                    const QString tag = child.tagName();
                    if (tag == QLatin1String("SchemeName")) {
                        // A repeated SchemeName overwrites the earlier one, so the last one wins.
                        SchemeName = child.text();
                    } else if (tag == QLatin1String("FlashTypeID") || tag == QLatin1String("Mode") ||
                               tag == QLatin1String("Chips") || tag == QLatin1String("RebootByAT")) {
                        // The header's values hold; the rest is not kept.
                    } else if (tag == QLatin1String("NVBackup")) {
                        // The backup attribute is read first, then each NVItem child is appended
                        // to nvItems in document order.
                        if (!xmlNumber(child, "backup", NvBackup))
                            return false;
                        for (QDomElement nv = child.firstChildElement(); !nv.isNull(); nv = nv.nextSiblingElement()) {
                            if (nv.tagName() != QLatin1String("NVItem")) {
                                refuseTag(log_, xmlWhere(), nv, "NVBackup", "NVItem");
                                log_.error("pac xml invalid tag under NVBackup: %s", nv.tagName().toUtf8().constData());
                                return false;
                            }
                            // A fresh item for each NVItem, so flags that parseNvItem only ever
                            // sets start from the item's defaults.
                            PacNvItem item;
                            if (!parseNvItem(nv, item))
                                return false;
                            nvItems.append(item);
                        }
                    } else {
                        refuseTag(log_, xmlWhere(), child, "Product",
                                  "SchemeName, FlashTypeID, Mode, Chips, RebootByAT or NVBackup");
                        log_.error("pac xml invalid tag under Product: %s", tag.toUtf8().constData());
                        return false;
                    }
                }
            }
        } else if (topTag == QLatin1String("SchemeList")) {
            for (QDomElement scheme = top.firstChildElement(); !scheme.isNull();
                 scheme = scheme.nextSiblingElement()) {
                if (scheme.tagName() != QLatin1String("Scheme")) {
                    refuseTag(log_, xmlWhere(), scheme, "SchemeList", "Scheme");
                    log_.error("pac xml invalid tag under SchemeList: %s", scheme.tagName().toUtf8().constData());
                    return false;
                }
                // File elements from every Scheme apply to the same entries, and the Scheme's name
                // attribute is not compared with anything.
                for (QDomElement file = scheme.firstChildElement(); !file.isNull(); file = file.nextSiblingElement()) {
                    if (file.tagName() != QLatin1String("File")) {
                        refuseTag(log_, xmlWhere(), file, "Scheme", "File");
                        log_.error("pac xml invalid tag under Scheme: %s", file.tagName().toUtf8().constData());
                        return false;
                    }
                    if (!parseFileElement(file, index))
                        return false;
                }
            }
        } else {
            refuseTag(log_, xmlWhere(), top, "BMAConfig", "ProductList or SchemeList");
            log_.error("pac xml invalid tag under BMAConfig: %s", topTag.toUtf8().constData());
            return false;
        }
    }
    return true;
}

bool PacFile::parseNvItem(const QDomElement& nvItem, PacNvItem& item)
{
    // The name is taken as written, and a missing attribute gives an empty string.
    item.Name = nvItem.attribute("name");
    if (!xmlNumber(nvItem, "backup", item.Backup))
        return false;
    for (QDomElement child = nvItem.firstChildElement(); !child.isNull(); child = child.nextSiblingElement()) {
        const QString tag = child.tagName();
        if (tag == QLatin1String("ID")) {
            // If ID repeats, each one is read and the last one wins.
            if (!xmlNumber(child, nullptr, item.ID))
                return false;
        } else if (tag == QLatin1String("BackupFlag")) {
            if (!xmlNumber(child, "use", item.Use))
                return false;
            for (QDomElement f = child.firstChildElement(); !f.isNull(); f = f.nextSiblingElement()) {
                if (f.tagName() != QLatin1String("NVFlag")) {
                    refuseTag(log_, xmlWhere(), f, "BackupFlag", "NVFlag");
                    log_.error("pac xml invalid tag under BackupFlag: %s", f.tagName().toUtf8().constData());
                    return false;
                }
                // An NVFlag whose check is not exactly "1" is skipped, and a checked flag with a
                // name other than Replace or Continue is ignored; flags are only ever set here,
                // never cleared.
                if (f.attribute("check") != QLatin1String("1"))
                    continue;
                const QString name = f.attribute("name");
                if (name == QLatin1String("Replace"))
                    item.Replace = true;
                else if (name == QLatin1String("Continue"))
                    item.Continue = true;
            }
        } else {
            refuseTag(log_, xmlWhere(), child, "NVItem", "ID or BackupFlag");
            log_.error("pac xml invalid tag under NVItem: %s", tag.toUtf8().constData());
            return false;
        }
    }
    return true;
}

bool PacFile::parseFileElement(const QDomElement& file, const EntryIndex& index)
{
    // elementsByTagName searches every descendant, so an ID nested deeper, for example under
    // Block, also counts toward the one that is required.
    const QDomNodeList ids = file.elementsByTagName("ID");
    // Told here: the reader itself says nothing of these two.
    if (ids.size() != 1) {
        log_.error("%s: File holds %d ID elements, one expected", placeOf(xmlWhere(), file).constData(),
                   int(ids.size()));
        return false;
    }
    // -1 is the result when the ID names no entry, which is turned into the error below.
    const int at = index.find(ids.at(0).toElement().text(), -1);
    if (at < 0) {
        const QDomElement id = ids.at(0).toElement();
        log_.error("%s: File ID %s names no entry of the package", placeOf(xmlWhere(), id).constData(),
                   shownField(id.text()).constData());
        return false;
    }
    // Points at the matched entry, and the loop below edits it in place; `entries` does not change
    // size while the pointer is in use.
    PacFileEntry* entry = &entries[at];
    for (QDomElement child = file.firstChildElement(); !child.isNull(); child = child.nextSiblingElement()) {
        const QString tag = child.tagName();
        // ID was already handled above; Flag is skipped so that the entry keeps its existing Flag.
        if (tag == QLatin1String("ID") || tag == QLatin1String("Flag")) {
            continue;
        } else if (tag == QLatin1String("IDAlias")) {
            entry->IDAlias = child.text();
        } else if (tag == QLatin1String("Type")) {
            entry->Type = child.text();
        } else if (tag == QLatin1String("Description")) {
            entry->Description = child.text();
        } else if (tag == QLatin1String("CheckFlag")) {
            if (!xmlNumber(child, nullptr, entry->XmlCheck))
                return false;
        } else if (tag == QLatin1String("Block")) {
            // Base and Size may each be missing or repeated: a missing one leaves the entry's
            // value as it was, and for a repeated one the last value wins.
            for (QDomElement b = child.firstChildElement(); !b.isNull(); b = b.nextSiblingElement()) {
                if (b.tagName() == QLatin1String("Base")) {
                    if (!xmlNumber(b, nullptr, entry->Address))
                        return false;
                } else if (b.tagName() == QLatin1String("Size")) {
                    if (!xmlNumber(b, nullptr, entry->Size))
                        return false;
                } else {
                    refuseTag(log_, xmlWhere(), b, "Block", "Base or Size");
                    log_.error("pac xml invalid tag under Block: %s", b.tagName().toUtf8().constData());
                    return false;
                }
            }
        } else {
            refuseTag(log_, xmlWhere(), child, "File", "ID, IDAlias, Type, Block, Flag, CheckFlag or Description");
            log_.error("pac xml invalid tag under File: %s", tag.toUtf8().constData());
            return false;
        }
    }
    return true;
}
