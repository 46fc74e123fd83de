#include "DevDescModel.h"

#include "Command.h"
#include "FileIo.h"
#include "Format.h"

#include <QDir>
#include <QRegularExpression>

// The text of one header under construction, in the order the file gets it.
struct HeaderSections {
    QString defines;
    QString enums;
    QString modules;
    QString unions;
    QString macros;
    QString optionValues;   // of the register being written; joins macros when it ends
};

namespace {

const char kLicence[] =
    "/* Copyright (C) ZORMEC. All rights reserved.\n"
    " *\n"
    " * This file is generated from a hardware description and is provided\n"
    " * \"as is\", without warranty of any kind, express or implied, including\n"
    " * but not limited to the warranties of merchantability, fitness for a\n"
    " * particular purpose and noninfringement. In no event shall the authors\n"
    " * or copyright holders be liable for any claim, damages or other\n"
    " * liability, whether in an action of contract, tort or otherwise,\n"
    " * arising from, out of or in connection with this file or its use.\n"
    " *\n"
    " */\n"
    "\n";

QString number(quint64 value)
{
    return QString::number(value);
}

// Decimal below 4096, else hexadecimal.
QString small(quint32 value)
{
    return value < 4096 ? formatString("%u", value) : formatString("0x%x", value);
}

QString bitsText(quint32 lsb, quint32 msb)
{
    return lsb == msb ? QString("[%1]").arg(number(lsb)) : QString("[%1:%2]").arg(number(msb), number(lsb));
}

quint64 fieldWidth(quint32 lsb, quint32 msb)
{
    return quint64(msb) - lsb + 1;
}

quint32 onesOfWidth(quint64 width)
{
    return width >= 32 ? 0xFFFFFFFFu : quint32((quint64(1) << width) - 1);
}

QString upper(const DevDescEntity* e)
{
    return e ? e->name.toUpper() : QString();
}

QString shiftedValue(quint32 valueMask, quint32 lsb)
{
    return formatString("((n) & 0x%x) << %d", valueMask, int(lsb));
}

} // namespace

QString typeName(const QString& name)
{
    return name.endsWith("_T") ? name.toUpper() : name.toUpper() + "_T";
}

QString toLowerCamel(const QString& name)
{
    if (name.isEmpty())
        return name;
    static const QRegularExpression boundary("([a-z])([A-Z])");
    QString split = name;
    split.replace(boundary, "\\1_\\2");
    QStringList parts = split.toLower().split('_', Qt::SkipEmptyParts);
    for (int i = 1; i < parts.size(); ++i)
        parts[i][0] = parts[i][0].toUpper();
    return parts.join(QString());
}

QString accessComment(int writeMode)
{
    switch (writeMode) {
    case 0: return ", read only";
    case 2: return ", write set";
    case 3: return ", write clear";
    default: return QString();
    }
}

bool DevDescModel::generateHeaders(const QString& outDir)
{
    if (!QDir().mkpath(outDir)) {
        logger.error("failed to mkpath %s", outDir.toUtf8().constData());
        return false;
    }
    for (DevDescModule* module : modules)
        prepareModule(module);

    for (const DevDescArchive* archive : archives) {
        // Archive names come from base names and hold no directory part.
        const QString fileName = QString("%1/%2.h").arg(outDir, archive->name);
        HeaderSections sections;
        writeEntityHeader(sections, archive);
        const QString guard = QString("_%1_H_").arg(archive->name.toUpper());

        QString text = kLicence;
        text += QString("#ifndef %1\n#define %1\n\n").arg(guard);
        text += QString("// Auto generated (%1). Don't edit it manually!\n\n").arg(buildVersion());
        for (const QString* buffer :
             {&sections.defines, &sections.enums, &sections.modules, &sections.unions, &sections.macros}) {
            text += *buffer;
            text += "\n";
        }
        text += QString("#endif // %1\n").arg(guard);
        if (!writeEntryFile(logger, fileName, text.toLocal8Bit()))
            return false;
    }
    return true;
}

void DevDescModel::prepareModule(DevDescModule* module)
{
    struct Named {
        bool* conflict;
        quint32 mask;
    };
    QMap<QString, QList<Named>> byName;
    for (DevDescBitField* field : module->descendantBitFields()) {
        field->nameConflict = false;
        byName[field->name.toUpper()].append({&field->nameConflict, bitRangeMask(field->lsb, field->msb)});
    }
    for (DevDescBitGroup* group : module->descendantBitGroups()) {
        group->nameConflict = false;
        byName[group->name.toUpper()].append({&group->nameConflict, group->mask()});
    }
    // One name with different masks would give two different macros of one
    // name; those carry their register's name instead.
    for (const QList<Named>& same : byName) {
        bool differ = false;
        for (const Named& n : same)
            differ = differ || n.mask != same.first().mask;
        if (!differ)
            continue;
        for (const Named& n : same)
            *n.conflict = true;
    }
}

void DevDescModel::writeChildrenHeaders(HeaderSections& s, const DevDescEntity* entity) const
{
    for (const DevDescEntity* child : entity->children)
        writeEntityHeader(s, child);
}

void DevDescModel::writeEntityHeader(HeaderSections& s, const DevDescEntity* e) const
{
    if (const DevDescVar* var = e->toVar()) {
        s.defines += QString("#define %1 (%2)\n").arg(upper(var), small(var->value));
        return;
    }
    if (e->toEnum()) {
        const bool hasEntries = !e->descendantEntries().isEmpty();
        if (hasEntries)
            s.enums += "typedef enum\n{\n";
        writeChildrenHeaders(s, e);
        if (hasEntries)
            s.enums += QString("} %1;\n\n").arg(typeName(e->name));
        return;
    }
    if (const DevDescModule* module = e->toModule()) {
        const QString type = QString("HWP_%1").arg(typeName(module->name));
        const QList<DevDescInstance*> moduleInstances = instancesOf(module);
        for (const DevDescInstance* instance : moduleInstances) {
            const QString base = QString("REG_%1_BASE").arg(upper(instance));
            if (!instance->altAddresses.isEmpty()) {
                bool first = true;
                for (auto it = instance->altAddresses.constBegin(); it != instance->altAddresses.constEnd(); ++it) {
                    const QString define = QString("REG_ADDRESS_FOR_%1").arg(it.key().toUpper());
                    s.modules += QString(first ? "#if defined(%1)\n" : "#elif defined(%1)\n").arg(define);
                    s.modules += QString("#define %1 (%2)\n").arg(base, hexText(it.value()));
                    first = false;
                }
                s.modules += "#else\n";
                s.modules += QString("#define %1 (%2)\n").arg(base, hexText(instance->address));
                s.modules += "#endif\n";
            } else {
                s.modules += QString("#define %1 (%2)\n").arg(base, hexText(instance->address));
            }
        }
        s.modules += "\ntypedef volatile struct\n{\n";
        writeChildrenHeaders(s, module);
        s.modules += QString("} %1;\n\n").arg(type);
        for (const DevDescInstance* instance : moduleInstances) {
            const QString base = QString("REG_%1_BASE").arg(upper(instance));
            s.modules += QString("#define %1 ((%2 *)%3)\n")
                             .arg("hwp_" + toLowerCamel(instance->name), type, "REG_ACCESS_ADDRESS(" + base + ")");
        }
        s.modules += "\n";
        return;
    }
    if (e->toStruct()) {
        if (const DevDescArray* array = e->parent ? e->parent->toArray() : nullptr) {
            s.modules += QString("struct // %1\n{ //\n").arg(hexText(array->offset));
            writeChildrenHeaders(s, e);
            s.modules += QString("} %1[%2]; //\n").arg(e->name, number(array->count));
        } else {
            s.modules += QString("struct // %1\n{").arg(hexText(e->offset));
            writeChildrenHeaders(s, e);
            s.modules += QString("} %1;").arg(e->name);
        }
        return;
    }
    if (const DevDescReg* reg = e->toReg()) {
        const QString cType = reg->cType();
        if (const DevDescArray* array = reg->parent ? reg->parent->toArray() : nullptr)
            s.modules += QString("%1 %2[%3]; // %4\n").arg(cType, reg->name, number(array->count), hexText(array->offset));
        else
            s.modules += QString("%1 %2; // %3\n").arg(cType, reg->name, hexText(reg->offset));
        const bool fields = reg->containsBitField();
        if (fields) {
            if (reg->hasBitFields) {
                s.unions += QString("// %1\n").arg(reg->name);
                s.unions += "typedef union\n{\n";
                s.unions += QString("%1 v;\n").arg(cType);
                s.unions += "struct\n{\n";
            }
            s.macros += QString("// %1\n").arg(reg->name);
        }
        writeChildrenHeaders(s, reg);
        if (fields) {
            if (reg->hasBitFields) {
                s.unions += "} b;\n";
                s.unions += QString("} %1;\n\n").arg(QString("REG_%1_%2_T").arg(upper(reg->parentModule()), upper(reg)));
            }
            s.macros += "\n";
            s.macros += s.optionValues;
            s.optionValues.clear();
            s.macros += "\n";
        }
        return;
    }
    if (const DevDescEnumEntry* entry = e->toEnumEntry()) {
        s.enums += QString("%1 = %2,\n").arg(upper(entry), small(entry->value));
        return;
    }
    if (const DevDescEnumBound* bound = e->toEnumBound()) {
        s.defines += QString("#define %1 (%2)\n").arg(upper(bound), small(bound->value));
        return;
    }
    if (const DevDescHole* hole = e->toHole()) {
        const char* type = hole->unit == 1 ? "uint8_t" : hole->unit == 2 ? "uint16_t" : "uint32_t";
        const quint32 elements = hole->unit ? hole->size / hole->unit : hole->size;
        s.modules += QString("%1 __%2[%3]; // %4\n").arg(type, number(hole->offset), number(elements), hexText(hole->offset));
        return;
    }
    if (e->toMemory()) {
        s.modules += QString("%1 %2[%3]; // %4\n").arg("uint8_t", e->name, number(e->size), hexText(e->offset));
        return;
    }
    const DevDescReg* parentReg = e->parent ? e->parent->toReg() : nullptr;
    const QString M = parentReg ? upper(parentReg->parentModule()) : QString();
    const QString R = upper(parentReg);
    if (const DevDescBitField* field = e->toBitField(); field && parentReg) {
        const QString V = upper(field);
        const quint64 width = fieldWidth(field->lsb, field->msb);
        if (parentReg->hasBitFields)
            s.unions += QString("%1 %2 : %3; // %4%5\n")
                            .arg(parentReg->cType(), field->name.toLower(), number(width),
                                 bitsText(field->lsb, field->msb), accessComment(field->writeMode));
        const QString macro = field->nameConflict ? QString("%1_%2_%3").arg(M, R, V) : QString("%1_%2").arg(M, V);
        const QList<DevDescBitOption*> options = field->options();
        if (width > 1)
            s.macros += QString("#define %1(n) (%2)\n").arg(macro, shiftedValue(onesOfWidth(width), field->lsb));
        else if (options.isEmpty())
            s.macros += QString("#define %1 (1 << %2)\n").arg(macro, number(field->lsb));
        for (const DevDescBitOption* option : options)
            s.macros += QString("#define %1 (%2)\n")
                            .arg(QString("%1_%2_%3").arg(M, V, upper(option)),
                                 formatString("%d << %d", int(option->value), int(field->lsb)));
        for (const DevDescBitOption* option : options)
            s.optionValues += QString("#define %1 (%2)\n")
                                  .arg(QString("%1_%2_V_%3").arg(M, V, upper(option)), number(option->value));
        writeChildrenHeaders(s, field);
        return;
    }
    if (const DevDescBitGroup* group = e->toBitGroup(); group && parentReg) {
        const QString macro = group->nameConflict ? QString("%1_%2_%3").arg(M, R, upper(group))
                                                  : QString("%1_%2").arg(M, upper(group));
        s.macros += QString("#define %1(n) (%2)\n").arg(macro, shiftedValue(group->valueMask(), group->lowestBit()));
        return;
    }
    if (const DevDescBitHole* hole = e->toBitHole(); hole && parentReg) {
        s.unions += QString("%1 %2 : %3; // %4\n")
                        .arg(parentReg->cType(), QString("__%1_%2").arg(number(hole->msb), number(hole->lsb)),
                             number(fieldWidth(hole->lsb, hole->msb)), bitsText(hole->lsb, hole->msb));
        return;
    }
    writeChildrenHeaders(s, e);
}
