// DevDescModel, its dump: the model as a text listing.

#include "DevDescModel.h"

#include "ExpressionEvaluator.h"

#include <QTextStream>

// Writes the evaluator's variables first; when that fails, its fault is logged and nothing else is
// written. Each top-level child of the root is then dumped at depth 1, so it sits two spaces under
// the "archives" heading.
bool DevDescModel::dumpModel(QTextStream& out) const
{
    if (!evaluator->dumpVariables(out)) {
        logger.error("%s", evaluator->fault().toUtf8().constData());
        return false;
    }
    out << "archives\n";
    for (const DevDescEntity* child : root->children)
        dumpEntity(out, 1, child);
    return true;
}

// Writes one line for the entity, chosen by the first downcast that answers, then recurses into
// its children whatever its kind. Offsets, sizes and counts print in decimal, and addresses and
// variable values through hexText. For example, a module UART of category io at offset 0 and size
// 64, at depth 1, gives "  module: UART io (0/64)".
void DevDescModel::dumpEntity(QTextStream& out, int depth, const DevDescEntity* e) const
{
    const QString indent(2 * depth, ' ');
    auto n = [](quint32 v) { return QString::number(v); };
    QString line;
    if (const DevDescArchive* archive = e->toArchive()) {
        line = QString("archive: %1 %2\n").arg(archive->name, archive->relativePath);
    } else if (const DevDescModule* module = e->toModule()) {
        line = QString("module: %1 %2 (%3/%4)\n").arg(module->name, module->category, n(module->offset), n(module->size));
    } else if (const DevDescInstance* instance = e->toInstance()) {
        // An instance without a module prints an empty type name and a size of 0x00000000.
        const DevDescModule* type = instance->module;
        line = QString("instance: %1 %2 %3 %4\n")
                   .arg(instance->name, type ? type->name : QString(), hexText(instance->address),
                        hexText(type ? type->size : 0));
    } else if (const DevDescVar* var = e->toVar()) {
        line = QString("var: %1 %2\n").arg(var->name, hexText(var->value));
    } else if (e->toEnum()) {
        line = QString("enum: %1\n").arg(e->name);
    } else if (const DevDescEnumEntry* entry = e->toEnumEntry()) {
        line = QString("enum entry: %1 %2\n").arg(entry->name, n(entry->value));
    } else if (const DevDescEnumBound* bound = e->toEnumBound()) {
        line = QString("enum bound: %1 %2\n").arg(bound->name, n(bound->value));
    } else if (const DevDescReg* reg = e->toReg()) {
        // The register kind prints as its number, not as a width.
        line = QString("reg (%1): %2 (%3/%4)\n").arg(QString::number(reg->kind), reg->name, n(reg->offset), n(reg->size));
    } else if (const DevDescBitField* field = e->toBitField()) {
        line = QString("bits: %1 %2:%3\n").arg(field->name, n(field->msb), n(field->lsb));
    } else if (const DevDescBitHole* hole = e->toBitHole()) {
        line = QString("bithole: %1:%2\n").arg(n(hole->msb), n(hole->lsb));
    } else if (const DevDescBitOption* option = e->toBitOption()) {
        line = QString("option: %1 %2\n").arg(option->name, n(option->value));
    } else if (const DevDescBitGroup* group = e->toBitGroup()) {
        line = QString("group: %1\n").arg(group->name);
        // Members are plain references, not children, so dumpChildren never reaches them; each
        // gets only its name, on its own line, one level deeper than the group.
        const QString memberIndent(2 * depth + 2, ' ');
        for (const DevDescBitField* member : group->members)
            line += memberIndent + QString("%1\n").arg(member->name);
    } else if (const DevDescArray* array = e->toArray()) {
        line = QString("array: %1 %2 (%3/%4)\n").arg(array->name, n(array->count), n(array->offset), n(array->size));
    } else if (e->toStruct()) {
        line = QString("struct: %1 (%2/%3)\n").arg(e->name, n(e->offset), n(e->size));
    } else if (const DevDescHole* hole = e->toHole()) {
        line = QString("hole: %1 bits (%2/%3)\n").arg(n(hole->bits), n(hole->offset), n(hole->size));
    } else if (e->toMemory()) {
        line = QString("memory: %1 %2 bytes (%3/%4)\n").arg(e->name, n(e->size), n(e->offset), n(e->size));
    }
    out << indent << line;
    dumpChildren(out, depth, e);
}

// Children are dumped in list order, each one level deeper; the recursion is as deep as the tree.
void DevDescModel::dumpChildren(QTextStream& out, int depth, const DevDescEntity* e) const
{
    for (const DevDescEntity* child : e->children)
        dumpEntity(out, depth + 1, child);
}
