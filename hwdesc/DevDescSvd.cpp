// DevDescModel, its SVD generator.

#include "DevDescModel.h"

#include "FileIo.h"
#include "Format.h"

#include <QMap>

#include <initializer_list>
#include <utility>

namespace {

// Escapes as the DOM serialiser did: "<" and "&" always, ">" after "]]",
// carriage returns; in attribute values also quotes, tabs and line ends.
void appendEscaped(QByteArray& out, const QString& text, bool attribute)
{
    const QByteArray bytes = text.toUtf8();
    for (int i = 0; i < bytes.size(); ++i) {
        const char c = bytes.at(i);
        if (c == '<')
            out += "&lt;";
        else if (c == '&')
            out += "&amp;";
        else if (c == '>' && i >= 2 && bytes.at(i - 1) == ']' && bytes.at(i - 2) == ']')
            out += "&gt;";
        else if (attribute && c == '"')
            out += "&quot;";
        else if (attribute && c == '\n')
            out += "&#xa;";
        else if (attribute && c == '\t')
            out += "&#x9;";
        else if (c == '\r')
            out += "&#xd;";
        else
            out += c;
    }
}

} // namespace

// The SVD text as it is written: elements indented by two blanks per level,
// a text element on one line, an element without content as "<tag/>".
// Full pieces go to the file as they come, so the document is never held
// whole.
struct SvdDocument {
    explicit SvdDocument(OutputFile& file) : file(file) {}

    using Attributes = std::initializer_list<std::pair<const char*, QString>>;

    void open(const char* tag, Attributes attributes = {})
    {
        openPending();
        indent();
        out += '<';
        out += tag;
        for (const auto& a : attributes) {
            out += ' ';
            out += a.first;
            out += "=\"";
            appendEscaped(out, a.second, true);
            out += '"';
        }
        out += ">\n";
        ++depth;
    }

    // An element that is written only once something goes into it; left
    // empty it is written as "<tag/>" or, with `dropEmpty`, not at all.
    void openWhenUsed(const char* tag, bool dropEmpty)
    {
        pending = tag;
        pendingDropped = dropEmpty;
    }

    void close(const char* tag)
    {
        if (pending) {
            pending = nullptr;
            if (!pendingDropped) {
                indent();
                out += '<';
                out += tag;
                out += "/>\n";
            }
            return;
        }
        --depth;
        indent();
        out += "</";
        out += tag;
        out += ">\n";
        spill();
    }

    void text(const char* tag, const QString& value)
    {
        openPending();
        indent();
        out += '<';
        out += tag;
        out += '>';
        appendEscaped(out, value, false);
        out += "</";
        out += tag;
        out += ">\n";
    }

    bool finish()
    {
        spill(0);
        return !failed;
    }

    QMap<const DevDescModule*, const DevDescInstance*> firstInstance;

private:
    void indent() { out.append(2 * depth, ' '); }

    void openPending()
    {
        if (const char* tag = pending) {
            pending = nullptr;
            open(tag);
        }
    }

    void spill(int atLeast = 1 << 20)
    {
        if (out.size() < atLeast)
            return;
        failed = !file.write(out) || failed;
        out.clear();
    }

    OutputFile& file;
    QByteArray out;
    int depth = 0;
    const char* pending = nullptr;
    bool pendingDropped = false;
    bool failed = false;
};

namespace {

// Upper-cased and made a valid name for the schema (no leading digit, only
// letters, digits and "_").
QString upperName(const DevDescEntity* e)
{
    return cIdentifier(e->name.toUpper());
}

QString hex8(quint32 value)
{
    return formatString("0x%08x", value);
}

QString hex(quint32 value)
{
    return formatString("0x%x", value);
}

QString dec(quint32 value)
{
    return QString::number(value);
}

} // namespace

bool DevDescModel::generateSvd(const QString& path)
{
    OutputFile file(path);
    if (!file.open()) {
        logger.error("failed to open %s for write%s", path.toUtf8().constData(), errorCause(file.error()).constData());
        return false;
    }

    SvdDocument svd(file);
    // Children in the order the CMSIS-SVD schema demands; the schema knows
    // no core "Vure VAR" (its word for an unlisted core is "other") and
    // needs vendorSystickConfig.
    svd.open("device", {{"schemaVersion", "1.3"},
                        {"xmlns:xs", "http://www.w3.org/2001/XMLSchema-instance"},
                        {"xs:noNamespaceSchemaLocation", "CMSIS-SVD.xsd"}});
    svd.text("vendor", "ZORMEC");
    svd.text("vendorID", "ZORMEC");
    svd.text("name", "ZMC7120");
    svd.text("series", "ZMC7120");
    svd.text("version", "100");
    svd.text("description", "ZMC7120");
    svd.open("cpu");
    svd.text("name", "other");
    svd.text("revision", "r0p1");
    svd.text("endian", "little");
    svd.text("mpuPresent", "1");
    svd.text("fpuPresent", "1");
    svd.text("nvicPrioBits", "5");
    svd.text("vendorSystickConfig", "false");
    svd.close("cpu");
    svd.text("headerSystemFilename", "sysyem_7120");
    svd.text("headerDefinitionsPrefix", "HWP_");
    svd.text("addressUnitBits", "8");
    svd.text("width", "32");
    svd.text("size", "32");
    svd.text("access", "read-write");
    svd.text("resetValue", "0x00000000");
    svd.text("resetMask", "0xFFFFFFFF");
    svd.openWhenUsed("peripherals", false);
    for (const DevDescInstance* instance : instances) {
        if (!writeSvdEntity(svd, instance))
            return false;
    }
    svd.close("peripherals");
    svd.close("device");
    if (!svd.finish() || !file.commit()) {
        logger.error("failed to write %s%s", path.toUtf8().constData(), errorCause(file.error()).constData());
        return false;
    }
    return true;
}

bool DevDescModel::writeSvdEntity(SvdDocument& svd, const DevDescEntity* e) const
{
    const DevDescArray* array = e->parent ? e->parent->toArray() : nullptr;

    if (const DevDescInstance* instance = e->toInstance()) {
        const DevDescModule* module = instance->module;
        if (!module)
            return true;
        const DevDescInstance* first = svd.firstInstance.value(module);
        if (first)
            svd.open("peripheral", {{"derivedFrom", upperName(first)}});
        else
            svd.open("peripheral");
        svd.text("name", upperName(instance));
        svd.text("version", "100");
        svd.text("baseAddress", hex8(instance->address));
        svd.open("addressBlock");
        svd.text("offset", "0");
        svd.text("size", hex(module->size));
        svd.text("usage", "registers");
        svd.close("addressBlock");
        if (!first) {
            svd.firstInstance.insert(module, instance);
            // The schema wants at least one register or cluster in registers.
            svd.openWhenUsed("registers", true);
            for (const DevDescEntity* child : module->children) {
                if (!writeNestedSvdEntity(svd, child))
                    return false;
            }
            svd.close("registers");
        }
        svd.close("peripheral");
        return true;
    }
    if (e->toArray()) {
        return !e->children.isEmpty() && writeSvdEntity(svd, e->children.first());
    }
    if (const DevDescReg* reg = e->toReg()) {
        svd.open("register");
        if (array) {
            svd.text("dim", dec(array->count));
            svd.text("dimIncrement", dec(reg->size));
            svd.text("name", upperName(reg) + "[%s]");
            svd.text("addressOffset", hex(array->offset));
        } else {
            svd.text("name", upperName(reg));
            svd.text("addressOffset", hex(reg->offset));
        }
        svd.text("size", dec(reg->size * 8));
        if (reg->containsBitField()) {
            svd.open("fields");
            for (const DevDescEntity* child : reg->children) {
                if (!writeSvdEntity(svd, child))
                    return false;
            }
            svd.close("fields");
        }
        svd.close("register");
        return true;
    }
    if (const DevDescBitField* field = e->toBitField()) {
        svd.open("field");
        svd.text("name", upperName(field));
        svd.text("lsb", dec(field->lsb));
        svd.text("msb", dec(field->msb));
        svd.close("field");
        return true;
    }
    if (e->toStruct()) {
        svd.open("cluster");
        if (array) {
            svd.text("dim", dec(array->count));
            svd.text("dimIncrement", dec(e->size));
            svd.text("name", upperName(e) + "[%s]");
            // The schema requires a description in every cluster.
            svd.text("description", upperName(e));
            svd.text("addressOffset", hex(array->offset));
        } else {
            svd.text("name", upperName(e));
            svd.text("description", upperName(e));
            svd.text("addressOffset", hex(e->offset));
        }
        for (const DevDescEntity* child : e->children) {
            if (!writeNestedSvdEntity(svd, child))
                return false;
        }
        svd.close("cluster");
        return true;
    }
    return true;
}

bool DevDescModel::writeNestedSvdEntity(SvdDocument& svd, const DevDescEntity* e) const
{
    // Every instance is a peripheral of the device, wherever it was
    // declared; the schema knows no peripheral inside registers.
    return e->toInstance() || writeSvdEntity(svd, e);
}
