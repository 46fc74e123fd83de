// DevDescModel, its C header generator.

#include "DevDescModel.h"

#include "BuildVersion.h"
#include "FileIo.h"
#include "Format.h"

#include <QDir>
#include <QHash>
#include <QRegularExpression>
#include <QSet>
#include <QVector>

#include <algorithm>
#include <utility>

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

// One macro: its name, then what follows the name ("(n) (...)" or " (...)").
struct MacroDef {
    QString name;
    QString rest;
    QString line() const { return "#define " + name + rest + "\n"; }
};

// The names a register's macros and union are made of: its module's and
// its own, upper-cased (see DevDescModel::registerNames).
struct MacroScope {
    QString M;
    QString R;
    MacroScope(const DevDescReg* reg, const QHash<const DevDescReg*, QString>& registerNames)
        : M(upper(reg->parentModule())), R(registerNames.value(reg, upper(reg)))
    {
    }
};

// A one-bit field with options has no macro of its own.
bool hasFieldMacro(const DevDescBitField* field)
{
    return fieldWidth(field->lsb, field->msb) > 1 || field->options().isEmpty();
}

// A field's own macro; false when it has none.
bool fieldMacro(const DevDescBitField* field, const MacroScope& scope, MacroDef& def)
{
    const QString V = upper(field);
    def.name = cIdentifier(field->nameConflict ? QString("%1_%2_%3").arg(scope.M, scope.R, V)
                                               : QString("%1_%2").arg(scope.M, V));
    const quint64 width = fieldWidth(field->lsb, field->msb);
    if (width > 1)
        def.rest = QString("(n) (%1)").arg(shiftedValue(onesOfWidth(width), field->lsb));
    else
        def.rest = QString(" (1 << %1)").arg(number(field->lsb));
    return hasFieldMacro(field);
}

MacroDef groupMacro(const DevDescBitGroup* group, const MacroScope& scope)
{
    const QString G = upper(group);
    return {cIdentifier(group->nameConflict ? QString("%1_%2_%3").arg(scope.M, scope.R, G)
                                            : QString("%1_%2").arg(scope.M, G)),
            QString("(n) (%1)").arg(shiftedValue(group->valueMask(), group->lowestBit()))};
}

// The option at its place in the register.
MacroDef optionMacro(const DevDescBitOption* option, const DevDescBitField* field, const MacroScope& scope)
{
    const QString V = upper(field);
    const QString O = upper(option);
    return {cIdentifier(option->nameConflict ? QString("%1_%2_%3_%4").arg(scope.M, scope.R, V, O)
                                             : QString("%1_%2_%3").arg(scope.M, V, O)),
            QString(" (%1)").arg(formatString("%d << %d", int(option->value), int(field->lsb)))};
}

// The option's plain value.
MacroDef optionValueMacro(const DevDescBitOption* option, const DevDescBitField* field, const MacroScope& scope)
{
    const QString V = upper(field);
    const QString O = upper(option);
    return {cIdentifier(option->valueNameConflict ? QString("%1_%2_%3_V_%4").arg(scope.M, scope.R, V, O)
                                                  : QString("%1_%2_V_%3").arg(scope.M, V, O)),
            QString(" (%1)").arg(number(option->value))};
}

// A macro of a register's lines whose name takes the register's when its
// flag is set: a field's, an option's at its place, an option's value, a
// group's. Its name depends on that flag alone (M and R are the
// register's), its value on nothing that separating names changes.
struct MacroSource {
    enum Kind { Field, Option, OptionValue, Group };
    Kind kind;
    const DevDescEntity* entity;
    const DevDescBitField* field;   // the field, or an option's field
    bool* withRegister;
};

// The register's named macros, in the order its lines define them.
void appendMacroSources(const DevDescReg* reg, QVector<MacroSource>& sources)
{
    for (DevDescEntity* child : reg->children) {
        if (DevDescBitField* field = child->toBitField()) {
            if (hasFieldMacro(field))
                sources.append({MacroSource::Field, field, field, &field->nameConflict});
            for (DevDescBitOption* option : field->options()) {
                sources.append({MacroSource::Option, option, field, &option->nameConflict});
                sources.append({MacroSource::OptionValue, option, field, &option->valueNameConflict});
            }
        } else if (DevDescBitGroup* group = child->toBitGroup()) {
            sources.append({MacroSource::Group, group, nullptr, &group->nameConflict});
        }
    }
}

MacroDef macroOf(const MacroSource& source, const MacroScope& scope)
{
    switch (source.kind) {
    case MacroSource::Field: {
        MacroDef def;
        fieldMacro(source.field, scope, def);
        return def;
    }
    case MacroSource::Option: return optionMacro(source.entity->toBitOption(), source.field, scope);
    case MacroSource::OptionValue: return optionValueMacro(source.entity->toBitOption(), source.field, scope);
    case MacroSource::Group: break;
    }
    return groupMacro(source.entity->toBitGroup(), scope);
}

// C11 and C23 keywords: names that no member may have.
const QSet<QString>& cKeywords()
{
    static const QSet<QString> words = {
        "auto", "break", "case", "char", "const", "continue", "default", "do", "double", "else", "enum",
        "extern", "float", "for", "goto", "if", "inline", "int", "long", "register", "restrict", "return",
        "short", "signed", "sizeof", "static", "struct", "switch", "typedef", "union", "unsigned", "void",
        "volatile", "while", "_Alignas", "_Alignof", "_Atomic", "_Bool", "_Complex", "_Generic", "_Imaginary",
        "_Noreturn", "_Static_assert", "_Thread_local", "alignas", "alignof", "bool", "constexpr", "false",
        "nullptr", "static_assert", "thread_local", "true", "typeof", "typeof_unqual", "_BitInt", "_Decimal32",
        "_Decimal64", "_Decimal128",
    };
    return words;
}

// The element width the header writes a hole with: its unit where the hole
// starts and ends on it and the unit is no wider than what the enclosing
// struct already aligns to (a wider member would move the struct or pad
// it); bytes otherwise.
quint32 holeElementBytes(const DevDescHole* hole, quint32 ownerAlignment)
{
    const quint32 unit = hole->unit == 1 ? 1 : hole->unit == 2 ? 2 : 4;
    if (hole->offset % unit != 0 || hole->size % unit != 0)
        return 1;
    const DevDescEntity* owner = hole->parent;
    // A module is a type of its own: a wider member only matters there
    // when its size would then need padding.
    if (!owner || unit <= ownerAlignment || (owner->toModule() && owner->size % unit == 0))
        return unit;
    return 1;
}

} // namespace

QString cIdentifier(const QString& text)
{
    QString id = identifierChars(text);
    if (id.isEmpty() || (id.at(0) >= '0' && id.at(0) <= '9'))
        id.prepend('_');
    if (cKeywords().contains(id))
        id.append('_');
    return id;
}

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

bool DevDescModel::generateHeaders(const QString& outDir, OutputFileSet* into)
{
    // Headers are made together: put in place at the end, and each folder
    // flushed once.
    OutputFileSet own(logger);
    OutputFileSet& files = into ? *into : own;
    if (!files.makePath(outDir)) {
        logger.error("failed to mkpath %s%s", outDir.toUtf8().constData(), errorCause(files.pathError()).constData());
        return false;
    }
    registerNames.clear();
    holeElements.clear();
    // Each module's instances once, not a walk over all of them per module.
    headerInstances.clear();
    for (DevDescInstance* instance : instances)
        headerInstances[instance->module].append(instance);
    headerInstancesSet = true;
    struct Unset {
        bool& flag;
        ~Unset() { flag = false; }
    } unset{headerInstancesSet};
    for (DevDescModule* module : modules)
        prepareModule(module);
    for (const DevDescArchive* archive : archives)
        separateMacroNames(archive);

    for (const DevDescArchive* archive : archives) {
        // Archive names come from base names and hold no directory part.
        const QString fileName = QString("%1/%2.h").arg(outDir, archive->name);
        HeaderSections sections;
        writeEntityHeader(sections, archive);
        // The file keeps the archive's name; the guard must be an identifier.
        const QString guard = cIdentifier(QString("_%1_H_").arg(archive->name.toUpper()));

        QString text = kLicence;
        text += QString("#ifndef %1\n#define %1\n\n").arg(guard);
        text += QString("// Auto generated (%1). Don't edit it manually!\n\n").arg(buildVersion());
        for (const QString* buffer :
             {&sections.defines, &sections.enums, &sections.modules, &sections.unions, &sections.macros}) {
            text += *buffer;
            text += "\n";
        }
        text += QString("#endif // %1\n").arg(guard);
        if (!files.add(fileName, text.toLocal8Bit()))
            return false;
    }
    return into || own.commit();
}

void DevDescModel::prepareModule(DevDescModule* module)
{
    // Registers of one name in different structs would give two unions of
    // one name, which no compiler takes: those names get the structs'.
    QMap<QString, QList<const DevDescReg*>> regsByName;
    for (const DevDescEntity* e : module->descendants()) {
        if (const DevDescReg* reg = e->toReg()) {
            registerNames.remove(reg);
            regsByName[upper(reg)].append(reg);
        }
    }
    for (auto it = regsByName.constBegin(); it != regsByName.constEnd(); ++it) {
        if (it.value().size() < 2)
            continue;
        for (const DevDescReg* reg : it.value()) {
            QStringList path = {it.key()};
            for (const DevDescEntity* p = reg->parent; p && p != module; p = p->parent) {
                if (p->toStruct())
                    path.prepend(upper(p));
            }
            registerNames.insert(reg, path.join('_'));
        }
        logger.warning("registers named %s in module %s are named with their structs as well",
                       it.key().toUtf8().constData(), upper(module).toUtf8().constData());
    }

    // Each owner's alignment once: a module may hold many holes.
    QHash<const DevDescEntity*, quint32> alignments;
    for (const DevDescHole* hole : module->descendantHoles()) {
        const DevDescEntity* owner = hole->parent;
        if (owner && !alignments.contains(owner))
            alignments.insert(owner, layoutAlignment(owner));
        holeElements.insert(hole, holeElementBytes(hole, alignments.value(owner, 1)));
    }

    struct Named {
        bool* conflict;
        quint32 mask;
    };
    QMap<QString, QList<Named>> byName;
    for (DevDescBitField* field : module->descendantBitFields()) {
        field->nameConflict = false;
        for (DevDescBitOption* option : field->options())
            option->nameConflict = option->valueNameConflict = false;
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

QVector<DevDescModel::RegisterMacro> DevDescModel::registerMacros(const DevDescReg* reg) const
{
    QVector<MacroSource> sources;
    appendMacroSources(reg, sources);
    const MacroScope scope(reg, registerNames);
    QVector<RegisterMacro> macros;
    for (const MacroSource& source : sources) {
        const MacroDef def = macroOf(source, scope);
        macros.append({def.name, def.rest, source.withRegister});
    }
    return macros;
}

void DevDescModel::separateMacroNames(const DevDescArchive* archive)
{
    // Rounds: every group of macros of one name whose values differ gets
    // its register in all their names; the names so made may collide
    // again, until a round marks nothing. A name depends on its own flag
    // alone, so a use moves once, when flagged. And a group's verdict
    // changes only when it gains a use: the only group that loses uses is
    // one just marked, whose uses left are then all flagged, and a group
    // whose uses are all flagged can flag nothing. So a round checks only
    // the groups that gained a use in the round before (the first, all),
    // and the groups that still differ at the end are all flagged.
    QVector<MacroScope> scopes;
    QVector<MacroSource> sources;
    QVector<int> scopeOf;
    for (DevDescModule* module : archive->descendantModules()) {
        for (const DevDescEntity* e : module->descendants()) {
            if (const DevDescReg* reg = e->toReg()) {
                scopes.append(MacroScope(reg, registerNames));
                appendMacroSources(reg, sources);
                scopeOf.insert(scopeOf.end(), sources.size() - scopeOf.size(), scopes.size() - 1);
            }
        }
    }

    struct Group {
        QString name;
        int values = 0;          // distinct values among its uses
        QVector<int> unflagged;  // its uses that can still take the register
        bool queued = false;
    };
    QVector<Group> groups;
    QHash<QString, int> groupOf;
    QHash<QString, int> valueIds;
    QHash<quint64, int> usesOfValue;   // (group, value) -> uses
    QVector<int> valueOf(sources.size());
    const auto key = [](int group, int value) { return quint64(quint32(group)) << 32 | quint32(value); };
    const auto join = [&](int use, const QString& name) {
        auto found = groupOf.constFind(name);
        if (found == groupOf.constEnd()) {
            found = groupOf.insert(name, groups.size());
            groups.append(Group());
            groups.last().name = name;
        }
        const int group = found.value();
        if (usesOfValue[key(group, valueOf.at(use))]++ == 0)
            ++groups[group].values;
        if (!*sources.at(use).withRegister)
            groups[group].unflagged.append(use);
        return group;
    };
    const auto leave = [&](int use, int group) {
        const auto count = usesOfValue.find(key(group, valueOf.at(use)));
        if (--count.value() == 0) {
            usesOfValue.erase(count);
            --groups[group].values;
        }
    };

    QVector<int> touched;
    for (int use = 0; use < sources.size(); ++use) {
        const MacroDef def = macroOf(sources.at(use), scopes.at(scopeOf.at(use)));
        ++macroWork;
        auto value = valueIds.constFind(def.rest);
        if (value == valueIds.constEnd())
            value = valueIds.insert(def.rest, valueIds.size());
        valueOf[use] = value.value();
        const int group = join(use, def.name);
        if (!groups[group].queued) {
            groups[group].queued = true;
            touched.append(group);
        }
    }
    for (;;) {
        QVector<int> marked;
        for (int group : qAsConst(touched)) {
            ++macroWork;
            Group& g = groups[group];
            g.queued = false;
            if (g.values > 1 && !g.unflagged.isEmpty())
                marked.append(group);
        }
        if (marked.isEmpty())
            break;
        std::sort(marked.begin(), marked.end(), [&](int a, int b) { return groups.at(a).name < groups.at(b).name; });
        for (int group : qAsConst(marked))
            logger.warning("macros named %s have different values, named with their register instead",
                           groups.at(group).name.toUtf8().constData());
        touched.clear();
        for (int group : qAsConst(marked)) {
            const QVector<int> uses = std::exchange(groups[group].unflagged, QVector<int>());
            for (int use : uses) {
                *sources.at(use).withRegister = true;
                const QString name = macroOf(sources.at(use), scopes.at(scopeOf.at(use))).name;
                ++macroWork;
                if (name == groups.at(group).name)
                    continue;
                leave(use, group);
                const int to = join(use, name);
                if (!groups[to].queued) {
                    groups[to].queued = true;
                    touched.append(to);
                }
            }
        }
    }
    QStringList unresolved;
    for (const Group& g : qAsConst(groups)) {
        ++macroWork;
        if (g.values > 1)
            unresolved.append(g.name);
    }
    std::sort(unresolved.begin(), unresolved.end());
    for (const QString& macro : qAsConst(unresolved))
        logger.warning("macros named %s have different values even with their register", macro.toUtf8().constData());
}

void DevDescModel::writeChildrenHeaders(HeaderSections& s, const DevDescEntity* entity) const
{
    for (const DevDescEntity* child : entity->children)
        writeEntityHeader(s, child);
}

void DevDescModel::writeEntityHeader(HeaderSections& s, const DevDescEntity* e) const
{
    // Every name below becomes a C identifier, or ends one that starts with
    // a fixed prefix; cIdentifier makes the whole identifier valid.
    if (const DevDescVar* var = e->toVar()) {
        s.defines += QString("#define %1 (%2)\n").arg(cIdentifier(upper(var)), small(var->value));
        return;
    }
    if (e->toEnum()) {
        const bool hasEntries = !e->descendantEntries().isEmpty();
        if (hasEntries)
            s.enums += "typedef enum\n{\n";
        writeChildrenHeaders(s, e);
        if (hasEntries)
            s.enums += QString("} %1;\n\n").arg(cIdentifier(typeName(e->name)));
        return;
    }
    if (const DevDescModule* module = e->toModule()) {
        const QString type = cIdentifier(QString("HWP_%1").arg(typeName(module->name)));
        const QList<DevDescInstance*> moduleInstances =
            headerInstancesSet ? headerInstances.value(module) : instancesOf(module);
        for (const DevDescInstance* instance : moduleInstances) {
            const QString base = cIdentifier(QString("REG_%1_BASE").arg(upper(instance)));
            if (!instance->altAddresses.isEmpty()) {
                bool first = true;
                for (auto it = instance->altAddresses.constBegin(); it != instance->altAddresses.constEnd(); ++it) {
                    const QString define = cIdentifier(QString("REG_ADDRESS_FOR_%1").arg(it.key().toUpper()));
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
            const QString base = cIdentifier(QString("REG_%1_BASE").arg(upper(instance)));
            s.modules += QString("#define %1 ((%2 *)%3)\n")
                             .arg(cIdentifier("hwp_" + toLowerCamel(instance->name)), type,
                                  "REG_ACCESS_ADDRESS(" + base + ")");
        }
        s.modules += "\n";
        return;
    }
    if (e->toStruct()) {
        if (const DevDescArray* array = e->parent ? e->parent->toArray() : nullptr) {
            s.modules += QString("struct // %1\n{ //\n").arg(hexText(array->offset));
            writeChildrenHeaders(s, e);
            s.modules += QString("} %1[%2]; //\n").arg(cIdentifier(e->name), number(array->count));
        } else {
            s.modules += QString("struct // %1\n{").arg(hexText(e->offset));
            writeChildrenHeaders(s, e);
            s.modules += QString("} %1;").arg(cIdentifier(e->name));
        }
        return;
    }
    if (const DevDescReg* reg = e->toReg()) {
        const QString cType = reg->cType();
        const QString N = cIdentifier(reg->name);
        if (const DevDescArray* array = reg->parent ? reg->parent->toArray() : nullptr)
            s.modules += QString("%1 %2[%3]; // %4\n").arg(cType, N, number(array->count), hexText(array->offset));
        else
            s.modules += QString("%1 %2; // %3\n").arg(cType, N, hexText(reg->offset));
        const bool fields = reg->containsBitField();
        if (fields) {
            if (reg->hasBitFields) {
                s.unions += QString("// %1\n").arg(N);
                s.unions += "typedef union\n{\n";
                s.unions += QString("%1 v;\n").arg(cType);
                s.unions += "struct\n{\n";
            }
            s.macros += QString("// %1\n").arg(N);
        }
        writeChildrenHeaders(s, reg);
        if (fields) {
            if (reg->hasBitFields) {
                s.unions += "} b;\n";
                const MacroScope scope(reg, registerNames);
                s.unions += QString("} %1;\n\n").arg(cIdentifier(QString("REG_%1_%2_T").arg(scope.M, scope.R)));
            }
            s.macros += "\n";
            s.macros += s.optionValues;
            s.optionValues.clear();
            s.macros += "\n";
        }
        return;
    }
    if (const DevDescEnumEntry* entry = e->toEnumEntry()) {
        s.enums += QString("%1 = %2,\n").arg(cIdentifier(upper(entry)), small(entry->value));
        return;
    }
    if (const DevDescEnumBound* bound = e->toEnumBound()) {
        s.defines += QString("#define %1 (%2)\n").arg(cIdentifier(upper(bound)), small(bound->value));
        return;
    }
    if (const DevDescHole* hole = e->toHole()) {
        // Nothing for an empty hole; an array that covers exactly its bytes
        // otherwise, so that later members keep their offsets.
        if (hole->size == 0)
            return;
        const quint32 bytes = holeElements.value(hole, 1);
        const char* type = bytes == 1 ? "uint8_t" : bytes == 2 ? "uint16_t" : "uint32_t";
        s.modules += QString("%1 __%2[%3]; // %4\n")
                         .arg(type, number(hole->offset), number(hole->size / bytes), hexText(hole->offset));
        return;
    }
    if (e->toMemory()) {
        s.modules += QString("%1 %2[%3]; // %4\n").arg("uint8_t", cIdentifier(e->name), number(e->size), hexText(e->offset));
        return;
    }
    const DevDescReg* parentReg = e->parent ? e->parent->toReg() : nullptr;
    if (const DevDescBitField* field = e->toBitField(); field && parentReg) {
        const MacroScope scope(parentReg, registerNames);
        if (parentReg->hasBitFields)
            s.unions += QString("%1 %2 : %3; // %4%5\n")
                            .arg(parentReg->cType(), cIdentifier(field->name.toLower()),
                                 number(fieldWidth(field->lsb, field->msb)), bitsText(field->lsb, field->msb),
                                 accessComment(field->writeMode));
        MacroDef def;
        if (fieldMacro(field, scope, def))
            s.macros += def.line();
        const QList<DevDescBitOption*> options = field->options();
        for (const DevDescBitOption* option : options)
            s.macros += optionMacro(option, field, scope).line();
        for (const DevDescBitOption* option : options)
            s.optionValues += optionValueMacro(option, field, scope).line();
        writeChildrenHeaders(s, field);
        return;
    }
    if (const DevDescBitGroup* group = e->toBitGroup(); group && parentReg) {
        s.macros += groupMacro(group, MacroScope(parentReg, registerNames)).line();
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
