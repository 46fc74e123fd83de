// The entity tree: kind tests, lookups, descendants order, bit-field
// normalisation, bit-group masks and path removal.
#include "HwdescTestSupport.h"

namespace {

// "F name lsb:msb", "H lsb:msb", "G name" per child, in order.
QStringList layout(const DevDescEntity* reg)
{
    // Lists the children in their stored order, so one comparison checks order and kind together.
    // A child of any other kind shows as "?", which makes the comparison fail instead of being
    // skipped.
    QStringList out;
    for (const DevDescEntity* c : reg->children) {
        // Each kind answers only its own downcast (see the first test), so at most one branch
        // matches per child.
        if (const DevDescBitField* f = c->toBitField())
            out << QString("F %1 %2:%3").arg(f->name).arg(f->lsb).arg(f->msb);
        else if (const DevDescBitHole* h = c->toBitHole())
            out << QString("H %1:%2").arg(h->lsb).arg(h->msb);
        else if (c->toBitGroup())
            out << QString("G %1").arg(c->name);
        else
            out << "?";
    }
    return out;
}

// Flattens entities to their names, so a mismatch prints through the QStringList PrintTo of the
// support header.
QStringList names(const QList<DevDescEntity*>& list)
{
    QStringList out;
    for (const DevDescEntity* e : list)
        out << e->name;
    return out;
}

} // namespace

TEST(DevDescEntity, EachKindAnswersOnlyItsOwnDowncast)
{
    // The order of kinds must match the order of the casts below: kind i is expected to answer
    // only cast i, so reordering either list breaks the diagonal.
    std::vector<std::unique_ptr<DevDescEntity>> kinds;
    kinds.emplace_back(new DevDescArchive);
    kinds.emplace_back(new DevDescModule);
    kinds.emplace_back(new DevDescInstance);
    kinds.emplace_back(new DevDescVar);
    kinds.emplace_back(new DevDescEnum);
    kinds.emplace_back(new DevDescEnumEntry);
    kinds.emplace_back(new DevDescEnumBound);
    kinds.emplace_back(new DevDescReg(nullptr, 0));
    kinds.emplace_back(new DevDescBitField);
    kinds.emplace_back(new DevDescBitHole);
    kinds.emplace_back(new DevDescBitOption);
    kinds.emplace_back(new DevDescBitGroup);
    kinds.emplace_back(new DevDescArray);
    kinds.emplace_back(new DevDescStruct);
    kinds.emplace_back(new DevDescHole);
    kinds.emplace_back(new DevDescMemory);
    // The base entity stands for no kind. Only two of its sixteen casts are checked.
    DevDescEntity plain;
    for (size_t i = 0; i < kinds.size(); ++i) {
        const DevDescEntity* e = kinds[i].get();
        const void* casts[16] = {e->toArchive(),  e->toModule(),   e->toInstance(), e->toVar(),
                                 e->toEnum(),     e->toEnumEntry(), e->toEnumBound(), e->toReg(),
                                 e->toBitField(), e->toBitHole(),  e->toBitOption(), e->toBitGroup(),
                                 e->toArray(),    e->toStruct(),   e->toHole(),     e->toMemory()};
        // Only the cast on the diagonal may be non-null. For example, kind 7 (the register) must
        // answer toReg() and none of the other fifteen.
        for (size_t k = 0; k < 16; ++k)
            EXPECT_EQ(casts[k] != nullptr, k == i) << "kind " << i << " cast " << k;
    }
    EXPECT_EQ(plain.toArchive(), nullptr);
    EXPECT_EQ(plain.toMemory(), nullptr);
}

TEST(DevDescEntity, RegisterSizeAndCTypeFollowTheKind)
{
    // The kind picks the width: 0 gives 4 bytes, 1 gives 2, and 2 and 3 give 1. A kind outside
    // these, such as 7, keeps a size of 1 but has no C type.
    const struct { int kind; quint32 size; const char* type; } cases[] = {
        {0, 4, "uint32_t"}, {1, 2, "uint16_t"}, {2, 1, "uint8_t"}, {3, 1, "uint8_t"}, {7, 1, ""},
    };
    for (const auto& c : cases) {
        DevDescReg reg(nullptr, c.kind);
        EXPECT_EQ(reg.size, c.size) << c.kind;
        EXPECT_EQ(reg.cType(), QString(c.type)) << c.kind;
    }
}

TEST(DevDescEntity, DescendantsListChildrenBeforeGrandchildren)
{
    // addRegister places each register at childrenSize() at that moment: R1 at 0, and R2 at 4,
    // because the struct was given no size.
    DevDescModule module;
    DevDescReg* r1 = addRegister(&module, "R1");
    DevDescStruct* s1 = addChild<DevDescStruct>(&module, "S1");
    DevDescReg* r2 = addRegister(&module, "R2");
    addBits(r1, "F1", 0, 0);
    addBits(r1, "F2", 1, 1);
    DevDescReg* r3 = addRegister(s1, "R3");
    addBits(r3, "F4", 0, 0);
    addBits(r2, "F3", 0, 0);
    // This is not level by level. The children come first, then each child's own descendants in
    // turn, so F4 (under S1's R3) comes before F3 (under R2).
    EXPECT_EQ(names(module.descendants()), QStringList({"R1", "S1", "R2", "F1", "F2", "R3", "F4", "F3"}));
    EXPECT_EQ(module.descendantBitFields().size(), 4);
    EXPECT_EQ(module.descendantBitFields().last()->name, "F3");
    EXPECT_TRUE(module.descendantHoles().isEmpty());
    EXPECT_EQ(r3->parentModule(), &module);
    EXPECT_EQ(module.parentModule(), nullptr);   // the entity itself does not count
    EXPECT_EQ(module.childrenSize(), 8u);   // the struct was given no size
}

TEST(DevDescEntity, FindChildIsCaseSensitiveWhilePathsIgnoreCase)
{
    DevDescModule module;
    // findChild matches names exactly, but findByPath compares each step ignoring case, and an
    // empty path returns the entity it starts from.
    DevDescReg* reg = addRegister(&module, "ctrl");
    DevDescBitField* field = addBits(reg, "uart", 0, 0);
    EXPECT_EQ(reg->findChild("UART"), nullptr);
    EXPECT_EQ(reg->findChild("uart"), field);
    EXPECT_EQ(module.findByPath({"CTRL", "UART"}), field);
    EXPECT_EQ(module.findByPath({}), &module);
    EXPECT_EQ(module.findByPath({"ctrl", "nope"}), nullptr);
}

TEST(DevDescEntity, PathsFollowOnlyTheFirstMatchingChild)
{
    DevDescModule module;
    addRegister(&module, "a");
    // Both registers match "a" when case is ignored. The second sits at offset 4 and is the only
    // one that holds x.
    DevDescReg* second = addRegister(&module, "A");
    addBits(second, "x", 0, 0);
    // The first child named a (any case) has no x; the second one is not tried.
    EXPECT_EQ(module.findByPath({"a", "x"}), nullptr);
    EXPECT_FALSE(module.removeByPath({"A", "x"}));
    EXPECT_EQ(second->children.size(), 1);
}

TEST(DevDescEntity, NormalizeBitFieldsOrdersFieldsAndFillsHoles)
{
    // Each case names the register kind and gives its fields' lsb:msb in the order they are added.
    const struct {
        const char* what;
        int kind;
        // Fields are renamed f0, f1 and so on in this order, so the expected text shows where
        // sorting by lsb moved each one.
        QList<QPair<quint32, quint32>> fields;   // lsb, msb in document order
        QStringList expected;
        bool hasBitFields;
    } cases[] = {
        {"one field over the whole register", 0, {{0, 31}}, {"F f0 0:31"}, false},
        {"fields out of order", 0, {{4, 7}, {0, 1}}, {"F f1 0:1", "H 2:3", "F f0 4:7", "H 8:31"}, true},
        {"reg16 full width", 1, {{0, 15}}, {"F f0 0:15"}, false},
        {"reg16 lower byte", 1, {{0, 7}}, {"F f0 0:7", "H 8:15"}, true},
        {"reg8 top bit", 2, {{7, 7}}, {"H 0:6", "F f0 7:7"}, true},
        {"field above the width leaves no top hole", 2, {{6, 9}}, {"H 0:5", "F f0 6:9"}, true},
        // Overlap is not repaired: next follows the last field's msb.
        {"overlapping fields", 0, {{0, 7}, {2, 3}, {8, 31}}, {"F f0 0:7", "F f1 2:3", "H 4:7", "F f2 8:31"}, true},
    };
    // Worked case "fields out of order": 4:7 and 0:1 sort to f1 0:1, then a hole fills 2:3, then
    // f0 4:7, and the top hole fills 8:31 up to bit 31 of the 32-bit register. In these cases the
    // flag is false only when one field spans the whole width.
    for (const auto& c : cases) {
        DevDescModule module;
        DevDescReg* reg = addRegister(&module, "r", c.kind);
        for (int i = 0; i < c.fields.size(); ++i)
            addBits(reg, QString("f%1").arg(i), c.fields[i].first, c.fields[i].second);
        reg->normalizeBitFields();
        EXPECT_EQ(layout(reg), c.expected) << c.what;
        EXPECT_EQ(reg->hasBitFields, c.hasBitFields) << c.what;
        // A second run gives the same groups, fields and holes.
        reg->normalizeBitFields();
        EXPECT_EQ(layout(reg), c.expected) << c.what << " (second run)";
    }
}

TEST(DevDescEntity, NormalizeKeepsGroupsFirstAndRegistersWithoutFieldsAlone)
{
    DevDescModule module;
    // Groups stay ahead of the fields, and the hole 4:27 lies between the two fields.
    DevDescReg* reg = addRegister(&module, "r");
    DevDescBitField* low = addBits(reg, "low", 0, 3);
    DevDescBitGroup* group = addChild<DevDescBitGroup>(reg, "g");
    group->members << low;
    addBits(reg, "top", 28, 31);
    reg->normalizeBitFields();
    EXPECT_EQ(layout(reg), QStringList({"G g", "F low 0:3", "H 4:27", "F top 28:31"}));

    DevDescReg* bare = addRegister(&module, "bare");
    // A register with only a group has no field to order, so no hole is added and the flag stays
    // false.
    addChild<DevDescBitGroup>(bare, "only");
    bare->normalizeBitFields();
    EXPECT_FALSE(bare->hasBitFields);
    EXPECT_EQ(layout(bare), QStringList({"G only"}));

    // With all fields gone the old holes go and the flag stays.
    reg->children.removeAll(low);
    group->members.clear();
    delete low;
    DevDescEntity* top = reg->findChild("top");
    reg->children.removeAll(top);
    delete top;
    reg->normalizeBitFields();
    EXPECT_EQ(layout(reg), QStringList({"G g"}));
    EXPECT_TRUE(reg->hasBitFields);
}

TEST(DevDescEntity, BitGroupMasks)
{
    // mask is the OR of the members' bit ranges, lowestBit is the smallest lsb (31 when no bit is
    // set), and valueMask is mask shifted down by lowestBit. For example, {4,7} gives 0xf0, lowest
    // 4 and value 0xf.
    const struct {
        QList<QPair<quint32, quint32>> members;
        quint32 mask, lowest, valueMask;
    } cases[] = {
        {{{0, 0}, {2, 3}}, 0xd, 0, 0xd},
        {{{4, 7}}, 0xf0, 4, 0xf},
        {{{0, 31}}, 0xffffffff, 0, 0xffffffff},
        {{{8, 39}}, 0xffffffff, 8, 0x00ffffff},   // 32 bits wide: all set
        {{{40, 41}}, 0, 31, 0},                  // beyond bit 31: no bits, no lower lowest bit
        {{}, 0, 31, 0},
    };
    for (const auto& c : cases) {
        DevDescReg reg(nullptr, 0);
        // One register holds every member. The repeated name "m" does not matter, because the
        // group keeps pointers.
        DevDescBitGroup* group = addChild<DevDescBitGroup>(&reg, "g");
        for (const auto& m : c.members)
            group->members << addBits(&reg, "m", m.first, m.second);
        EXPECT_EQ(group->mask(), c.mask);
        EXPECT_EQ(group->lowestBit(), c.lowest);
        EXPECT_EQ(group->valueMask(), c.valueMask);
    }
}

TEST(DevDescEntity, EnumLookupsAndFirstValue)
{
    DevDescEnum e;
    // With no children, firstValue is 0. Once children are added, the bound B, which comes first,
    // gives 9.
    EXPECT_EQ(e.firstValue(), 0u);
    DevDescEnumBound* bound = addChild<DevDescEnumBound>(&e, "B");
    bound->value = 9;
    DevDescEnumEntry* a = addChild<DevDescEnumEntry>(&e, "A");
    a->value = 3;
    DevDescEnumEntry* b = addChild<DevDescEnumEntry>(&e, "B2");
    b->value = 3;
    EXPECT_EQ(e.firstValue(), 9u);
    // Two entries share value 3, and the first added (A) is returned.
    EXPECT_EQ(e.entryByValue(3), a);
    EXPECT_EQ(e.entryByValue(9), nullptr);   // a bound is no entry

    // An enum whose children are neither entries nor bounds also reports 0.
    DevDescEnum commented;
    addChild<DevDescVar>(&commented, "x");
    EXPECT_EQ(commented.firstValue(), 0u);
}

TEST(DevDescEntity, ClonePieceCopiesOptionsButNotTheLink)
{
    DevDescReg reg(nullptr, 0);
    DevDescBitField* field = addBits(&reg, "d", 0, 7);
    field->comment = "data";
    field->writeOnly = true;
    field->writeMode = 3;
    field->nameConflict = true;
    DevDescEnum linked;
    field->linkedEnum = &linked;
    DevDescBitOption* option = addChild<DevDescBitOption>(field, "on");
    option->value = 1;
    option->comment = "not copied";
    addChild<DevDescVar>(field, "stray");

    // The piece is owned by the test itself. It keeps the parent, comment, writeOnly and
    // writeMode, drops nameConflict and the enum link, and copies option children only, without
    // their comments, so the Var "stray" is left out.
    std::unique_ptr<DevDescBitField> piece(field->clonePiece("p0", 2, 3));
    EXPECT_EQ(piece->parent, &reg);
    EXPECT_EQ(piece->name, "p0");
    EXPECT_EQ(piece->lsb, 2u);
    EXPECT_EQ(piece->msb, 3u);
    EXPECT_EQ(piece->comment, "data");
    EXPECT_TRUE(piece->writeOnly);
    EXPECT_EQ(piece->writeMode, 3);
    EXPECT_FALSE(piece->nameConflict);
    EXPECT_EQ(piece->linkedEnum, nullptr);
    ASSERT_EQ(piece->children.size(), 1);
    const DevDescBitOption* copy = piece->children.first()->toBitOption();
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->parent, piece.get());
    EXPECT_EQ(copy->name, "on");
    EXPECT_EQ(copy->value, 1u);
    EXPECT_TRUE(copy->comment.isEmpty());
}

TEST(DevDescEntity, HexText)
{
    // The text is "0x" followed by eight lowercase hex digits, padded with zeros.
    EXPECT_EQ(hexText(0xABC), "0x00000abc");
    EXPECT_EQ(hexText(0), "0x00000000");
    EXPECT_EQ(hexText(0xFFFFFFFF), "0xffffffff");
}

// build() fills the model's lists by hand, because addChild only links parent and children.
// Removal tests then check that these lists are cleaned up as well.
class DevDescModelTest : public HwdescTest
{
protected:
    // archive A: module timer (ctrl, data, sub{x}) with an instance and an
    // enum; module uart.
    void build()
    {
        archive = addChild<DevDescArchive>(model->root, "A");
        model->archives << archive;
        timer = addChild<DevDescModule>(archive, "timer");
        uart = addChild<DevDescModule>(archive, "uart");
        model->modules << timer << uart;
        ctrl = addRegister(timer, "ctrl");
        ctrlEn = addBits(ctrl, "en", 0, 0);
        // The group makes en a member, so removing en must also empty the group.
        DevDescBitGroup* group = addChild<DevDescBitGroup>(ctrl, "grp");
        group->members << ctrlEn;
        data = addRegister(timer, "data");
        sub = addChild<DevDescStruct>(timer, "sub");
        inner = addChild<DevDescInstance>(sub, "inner");
        inner->module = uart;
        model->instances << inner;
        innerEnum = addChild<DevDescEnum>(timer, "mode");
        model->enums << innerEnum;
        // This field on data links to the enum, so removing the enum must clear the link.
        DevDescBitField* linked = addBits(data, "m", 0, 1);
        linked->linkedEnum = innerEnum;
        outer = addChild<DevDescInstance>(archive, "t0");
        outer->module = timer;
        model->instances << outer;
    }

    DevDescArchive* archive = nullptr;
    DevDescModule* timer = nullptr;
    DevDescModule* uart = nullptr;
    DevDescReg* ctrl = nullptr;
    DevDescBitField* ctrlEn = nullptr;
    DevDescReg* data = nullptr;
    DevDescStruct* sub = nullptr;
    DevDescInstance* inner = nullptr;
    DevDescInstance* outer = nullptr;
    DevDescEnum* innerEnum = nullptr;
};

TEST_F(DevDescModelTest, LookupsIgnoreCase)
{
    build();
    EXPECT_EQ(model->findModule("UART"), uart);
    EXPECT_EQ(model->findArchive("a"), archive);
    EXPECT_EQ(model->findEnum("MODE"), innerEnum);
    EXPECT_EQ(model->findModule("nope"), nullptr);
    // instancesOf matches on each instance's module pointer, wherever the instance sits in the
    // tree.
    EXPECT_EQ(model->instancesOf(uart), QList<DevDescInstance*>({inner}));
    EXPECT_EQ(model->instancesOf(timer), QList<DevDescInstance*>({outer}));
    EXPECT_EQ(model->findByPath({"TIMER"}), timer);
    EXPECT_EQ(model->findByPath({"timer", "CTRL", "EN"}), ctrlEn);
    // Unlike the entity's own findByPath, the model returns null for an empty path.
    EXPECT_EQ(model->findByPath({}), nullptr);
    EXPECT_EQ(model->findByPath({"nope", "ctrl"}), nullptr);
    EXPECT_TRUE(lines->isEmpty());   // lookups say nothing
}

TEST_F(DevDescModelTest, RemoveByPathNeedsAChildOfAModule)
{
    build();
    // The model's removal needs a module name followed by at least one child. A module alone, an
    // empty path or an unknown name is refused.
    EXPECT_FALSE(model->removeByPath({"timer"}));
    EXPECT_FALSE(model->removeByPath({}));
    EXPECT_FALSE(model->removeByPath({"nope", "ctrl"}));
    EXPECT_FALSE(model->removeByPath({"timer", "nope"}));
    // After the failed removals, timer still has ctrl, data, sub and mode.
    EXPECT_EQ(timer->children.size(), 4);

    const quint32 dataOffset = data->offset;
    // The path is matched ignoring case, as in the lookups.
    EXPECT_TRUE(model->removeByPath({"TIMER", "Ctrl"}));
    EXPECT_EQ(timer->findChild("ctrl"), nullptr);
    EXPECT_EQ(timer->children.at(1), data);
    EXPECT_EQ(data->offset, dataOffset);   // offsets are not recomputed
    // A hole of the register's size keeps its place.
    const DevDescHole* hole = timer->children.first()->toHole();
    ASSERT_NE(hole, nullptr);
    EXPECT_EQ(hole->offset, 0u);
    EXPECT_EQ(hole->size, 4u);
    EXPECT_EQ(hole->bits, 32u);
    EXPECT_EQ(hole->parent, timer);
}

TEST_F(DevDescModelTest, RemovalDropsEveryReferenceIntoTheRemovedSubtree)
{
    build();
    // The group is ctrl's second child, after en, and is fetched before en is removed.
    DevDescBitGroup* group = ctrl->children.at(1)->toBitGroup();
    ASSERT_NE(group, nullptr);
    EXPECT_TRUE(model->removeByPath({"timer", "ctrl", "en"}));
    EXPECT_TRUE(group->members.isEmpty());

    EXPECT_TRUE(model->removeByPath({"timer", "sub"}));
    // Removing sub also takes the instance inner out of the model's list of instances.
    EXPECT_EQ(model->instances, QList<DevDescInstance*>({outer}));

    // The linked field is fetched before its enum goes, so its link can be checked afterwards.
    DevDescBitField* linked = data->children.first()->toBitField();
    EXPECT_TRUE(model->removeByPath({"timer", "mode"}));
    EXPECT_TRUE(model->enums.isEmpty());
    EXPECT_EQ(linked->linkedEnum, nullptr);
}

// What a removal leaves in place of the removed entity, per kind.
TEST(DevDescEntity, RemovalsKeepTheLayoutOfWhatStays)
{
    DevDescModule module;
    DevDescReg* narrow = addRegister(&module, "narrow", 1);       // 0, 2 bytes: hole unit 2
    addRegister(&module, "pad", 1);                              // 2
    DevDescArray* array = addChild<DevDescArray>(&module, "arr");
    array->offset = 4;
    array->count = 3;
    // The array's element is a 4-byte register, so three of them fill 12 bytes from offset 4 to
    // 16.
    addRegister(array, "arr");
    array->size = 12;
    DevDescStruct* sub = addChild<DevDescStruct>(&module, "sub");
    sub->offset = 16;
    addRegister(sub, "a");
    addRegister(sub, "b");
    sub->size = 8;
    DevDescMemory* mem = addChild<DevDescMemory>(&module, "mem");
    mem->offset = 24;
    mem->size = 0x30000000;   // more bits than 32 bits can count
    // fields starts right after the memory: 24 + 0x30000000 = 0x30000018.
    DevDescReg* fields = addRegister(&module, "fields");
    fields->offset = 0x30000018;
    addBits(fields, "lo", 0, 3);
    addBits(fields, "mid", 4, 7);
    addBits(fields, "hi", 8, 31);
    fields->normalizeBitFields();
    addChild<DevDescVar>(&module, "v");
    ASSERT_EQ(narrow->size, 2u);

    // The removals run in order and add up, so each index counts the holes left by earlier cases.
    // For the memory, 0x30000000 bytes times 8 would overflow, so bits is expected to stop at
    // 0xFFFFFFF8, the largest multiple of 8 that fits in 32 bits.
    const struct { QStringList path; int index; quint32 offset, size, bits; } cases[] = {
        {{"arr", "arr"}, 2, 4, 12, 96},   // the element takes its array along
        {{"sub", "b"}, -1, 4, 4, 32},     // inside the struct, at b's place
        {{"sub"}, 3, 16, 8, 64},
        {{"mem"}, 4, 24, 0x30000000, 0xFFFFFFF8u},
        {{"narrow"}, 0, 0, 2, 16},
    };
    for (const auto& c : cases) {
        // A negative index means the hole is expected inside sub, at b's slot 1, and not in the
        // module.
        DevDescEntity* owner = c.index < 0 ? static_cast<DevDescEntity*>(sub) : &module;
        const int index = c.index < 0 ? 1 : c.index;
        ASSERT_TRUE(module.removeByPath(c.path)) << c.path.join('.').toStdString();
        const DevDescHole* hole = owner->children.value(index)->toHole();
        ASSERT_NE(hole, nullptr) << c.path.join('.').toStdString();
        EXPECT_EQ(hole->offset, c.offset) << c.path.join('.').toStdString();
        EXPECT_EQ(hole->size, c.size) << c.path.join('.').toStdString();
        EXPECT_EQ(hole->bits, c.bits) << c.path.join('.').toStdString();
        // Every hole in this module is expected to carry unit 2, whichever entity it replaces.
        EXPECT_EQ(hole->unit, 2u) << c.path.join('.').toStdString();
    }
    // The holes keep their places, so the layout still ends 4 bytes after the fields register at
    // 0x30000018.
    EXPECT_EQ(module.childrenSize(), 0x30000018u + 4);

    // A field leaves a bit hole, so the fields after it keep their bits.
    ASSERT_TRUE(module.removeByPath({"fields", "mid"}));
    EXPECT_EQ(layout(fields), QStringList({"F lo 0:3", "H 4:7", "F hi 8:31"}));
    // Entities without a place leave nothing.
    const int count = module.children.size();
    // A Var has no offset, so its removal leaves no hole and the count drops by one.
    ASSERT_TRUE(module.removeByPath({"v"}));
    EXPECT_EQ(module.children.size(), count - 1);
}

TEST(DevDescEntity, AnArrayCannotLoseItsElementFromInside)
{
    DevDescArray array;
    array.name = "a";
    addRegister(&array, "a");
    // The element shares the array's name. Removing it from inside is refused, while from the
    // module the whole array goes, as the "arr.arr" case shows.
    EXPECT_FALSE(array.removeByPath({"a"}));
    EXPECT_EQ(array.children.size(), 1);
}

TEST(DevDescEntity, LayoutAlignmentIsTheWidestMember)
{
    DevDescModule module;
    DevDescStruct* s = addChild<DevDescStruct>(&module, "s");
    // Memories and holes count as bytes, and a kind-2 register is 1 byte wide, so the alignment
    // stays 1 until a wider register appears.
    EXPECT_EQ(layoutAlignment(s), 1u);   // empty
    addChild<DevDescMemory>(s, "m")->size = 8;
    addChild<DevDescHole>(s, QString())->size = 4;
    EXPECT_EQ(layoutAlignment(s), 1u);   // bytes only
    addRegister(s, "b", 2);
    EXPECT_EQ(layoutAlignment(s), 1u);
    DevDescArray* arr = addChild<DevDescArray>(s, "h");
    addRegister(arr, "h", 1);
    // The 16-bit element makes the array 2-aligned, and the struct that holds the array takes that
    // on.
    EXPECT_EQ(layoutAlignment(arr), 2u);
    EXPECT_EQ(layoutAlignment(s), 2u);
    DevDescStruct* inner = addChild<DevDescStruct>(s, "i");
    addRegister(inner, "w", 0);
    // A 32-bit register two levels down raises s and the module to 4, and a register asked on its
    // own gives its own size.
    EXPECT_EQ(layoutAlignment(s), 4u);
    EXPECT_EQ(layoutAlignment(&module), 4u);
    EXPECT_EQ(layoutAlignment(inner->children.first()), 4u);
}
