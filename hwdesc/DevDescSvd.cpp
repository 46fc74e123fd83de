#include "DevDescModel.h"

#include "FileIo.h"
#include "Format.h"

#include <QDomDocument>
#include <QMap>

// The SVD file under construction and, per module, the instance whose
// peripheral lists the registers; later instances derive from it.
struct SvdDocument {
    QDomDocument doc;
    QMap<const DevDescModule*, const DevDescInstance*> firstInstance;
};

namespace {

QDomElement appendElement(QDomDocument& doc, QDomNode& parent, const QString& tag)
{
    QDomElement element = doc.createElement(tag);
    parent.appendChild(element);
    return element;
}

QDomElement appendTextElement(QDomDocument& doc, QDomNode& parent, const QString& tag, const QString& text)
{
    QDomElement element = appendElement(doc, parent, tag);
    element.appendChild(doc.createTextNode(text));
    return element;
}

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
    return formatString("%u", value);
}

} // namespace

bool DevDescModel::generateSvd(const QString& path)
{
    OutputFile file(path);
    if (!file.open()) {
        logger.error("failed to open %s for write", path.toUtf8().constData());
        return false;
    }

    SvdDocument svd;
    QDomDocument& doc = svd.doc;
    QDomElement device = doc.createElement("device");
    device.setAttribute("schemaVersion", "1.3");
    device.setAttribute("xmlns:xs", "http://www.w3.org/2001/XMLSchema-instance");
    device.setAttribute("xs:noNamespaceSchemaLocation", "CMSIS-SVD.xsd");
    doc.appendChild(device);

    appendTextElement(doc, device, "vendor", "ZORMEC");
    appendTextElement(doc, device, "vendorID", "ZORMEC");
    appendTextElement(doc, device, "name", "ZMC7120");
    appendTextElement(doc, device, "series", "ZMC7120");
    appendTextElement(doc, device, "version", "100");
    appendTextElement(doc, device, "description", "ZMC7120");
    // Children in the order the CMSIS-SVD schema demands; the schema knows
    // no core "Vure VAR" (its word for an unlisted core is "other") and
    // needs vendorSystickConfig.
    QDomElement cpu = appendElement(doc, device, "cpu");
    appendTextElement(doc, cpu, "name", "other");
    appendTextElement(doc, cpu, "revision", "r0p1");
    appendTextElement(doc, cpu, "endian", "little");
    appendTextElement(doc, cpu, "mpuPresent", "1");
    appendTextElement(doc, cpu, "fpuPresent", "1");
    appendTextElement(doc, cpu, "nvicPrioBits", "5");
    appendTextElement(doc, cpu, "vendorSystickConfig", "false");
    appendTextElement(doc, device, "headerSystemFilename", "sysyem_7120");
    appendTextElement(doc, device, "headerDefinitionsPrefix", "HWP_");
    appendTextElement(doc, device, "addressUnitBits", "8");
    appendTextElement(doc, device, "width", "32");
    appendTextElement(doc, device, "size", "32");
    appendTextElement(doc, device, "access", "read-write");
    appendTextElement(doc, device, "resetValue", "0x00000000");
    appendTextElement(doc, device, "resetMask", "0xFFFFFFFF");
    QDomElement peripherals = appendElement(doc, device, "peripherals");

    for (const DevDescInstance* instance : instances) {
        if (!writeSvdEntity(svd, peripherals, instance))
            return false;
    }
    if (!file.write(doc.toByteArray(2)) || !file.commit()) {
        logger.error("failed to write %s", path.toUtf8().constData());
        return false;
    }
    return true;
}

bool DevDescModel::writeSvdEntity(SvdDocument& svd, QDomElement& element, const DevDescEntity* e) const
{
    QDomDocument& doc = svd.doc;
    const DevDescArray* array = e->parent ? e->parent->toArray() : nullptr;

    if (const DevDescInstance* instance = e->toInstance()) {
        const DevDescModule* module = instance->module;
        if (!module)
            return true;
        QDomElement peripheral = appendElement(doc, element, "peripheral");
        appendTextElement(doc, peripheral, "name", upperName(instance));
        appendTextElement(doc, peripheral, "version", "100");
        appendTextElement(doc, peripheral, "baseAddress", hex8(instance->address));
        QDomElement block = appendElement(doc, peripheral, "addressBlock");
        appendTextElement(doc, block, "offset", "0");
        appendTextElement(doc, block, "size", hex(module->size));
        appendTextElement(doc, block, "usage", "registers");
        if (const DevDescInstance* first = svd.firstInstance.value(module)) {
            peripheral.setAttribute("derivedFrom", upperName(first));
            return true;
        }
        svd.firstInstance.insert(module, instance);
        // The schema wants at least one register or cluster in registers.
        QDomElement registers = doc.createElement("registers");
        for (const DevDescEntity* child : module->children) {
            if (!writeNestedSvdEntity(svd, registers, child))
                return false;
        }
        if (registers.hasChildNodes())
            peripheral.appendChild(registers);
        return true;
    }
    if (e->toArray()) {
        return !e->children.isEmpty() && writeSvdEntity(svd, element, e->children.first());
    }
    if (const DevDescReg* reg = e->toReg()) {
        QDomElement regElement = appendElement(doc, element, "register");
        if (array) {
            appendTextElement(doc, regElement, "dim", dec(array->count));
            appendTextElement(doc, regElement, "dimIncrement", dec(reg->size));
            appendTextElement(doc, regElement, "name", QString("%1[%s]").arg(upperName(reg)));
            appendTextElement(doc, regElement, "addressOffset", hex(array->offset));
        } else {
            appendTextElement(doc, regElement, "name", upperName(reg));
            appendTextElement(doc, regElement, "addressOffset", hex(reg->offset));
        }
        appendTextElement(doc, regElement, "size", dec(reg->size * 8));
        if (!reg->containsBitField())
            return true;
        QDomElement fields = appendElement(doc, regElement, "fields");
        for (const DevDescEntity* child : reg->children) {
            if (!writeSvdEntity(svd, fields, child))
                return false;
        }
        return true;
    }
    if (const DevDescBitField* field = e->toBitField()) {
        QDomElement fieldElement = appendElement(doc, element, "field");
        appendTextElement(doc, fieldElement, "name", upperName(field));
        appendTextElement(doc, fieldElement, "lsb", dec(field->lsb));
        appendTextElement(doc, fieldElement, "msb", dec(field->msb));
        return true;
    }
    if (e->toStruct()) {
        QDomElement cluster = appendElement(doc, element, "cluster");
        if (array) {
            appendTextElement(doc, cluster, "dim", dec(array->count));
            appendTextElement(doc, cluster, "dimIncrement", dec(e->size));
            appendTextElement(doc, cluster, "name", QString("%1[%s]").arg(upperName(e)));
            // The schema requires a description in every cluster.
            appendTextElement(doc, cluster, "description", upperName(e));
            appendTextElement(doc, cluster, "addressOffset", hex(array->offset));
        } else {
            appendTextElement(doc, cluster, "name", upperName(e));
            appendTextElement(doc, cluster, "description", upperName(e));
            appendTextElement(doc, cluster, "addressOffset", hex(e->offset));
        }
        for (const DevDescEntity* child : e->children) {
            if (!writeNestedSvdEntity(svd, cluster, child))
                return false;
        }
        return true;
    }
    return true;
}

bool DevDescModel::writeNestedSvdEntity(SvdDocument& svd, QDomElement& element, const DevDescEntity* e) const
{
    // Every instance is a peripheral of the device, wherever it was
    // declared; the schema knows no peripheral inside registers.
    return e->toInstance() || writeSvdEntity(svd, element, e);
}
