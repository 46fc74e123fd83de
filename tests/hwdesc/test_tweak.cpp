// The JSON tweak: renames and removals by dotted path, lower-casing and
// reserved-bit removal, and where it stops.
#include "HwdescTestSupport.h"

#include <random>

namespace {

// Tests `DevDescModel::applyTweak`, which reads a JSON file and then renames and removes entities
// by dotted path, lower-cases names per module, per archive or across the chip, and turns reserved
// bit fields into holes. It stops at the first path or name it cannot resolve. The Tweak fixture
// loads this chip before each test and writes each JSON text to the same tweak.json. It clears the
// captured log first, so each expectation sees only that tweak's lines. The TweakCost tests bound
// the growth of the lookupWork counter. TweakRemovals checks a batch of removals against the same
// removals made one at a time with removeByPath over seeded random registers.
const QByteArray kTweakXml =
    "<chip>\n"
    "<archive relative=\"regs/first.xml\">\n"
    "<module name=\"UART\">\n"
    "  <reg name=\"CTRL\"><bits name=\"EN\" pos=\"0\"/><bits name=\"Reserved_0\" pos=\"3:1\"/>"
    "<bits name=\"bits_RESERVED\" pos=\"7:4\"/><bits name=\"rsvd\" pos=\"8\"/>"
    "<bitgroup name=\"G\"><entry ref=\"EN\"/><entry ref=\"Reserved_0\"/></bitgroup></reg>\n"
    "  <reg name=\"ONLY\"><bits name=\"reserved\" pos=\"7:0\"/><bits name=\"RESERVED2\" pos=\"31:8\"/></reg>\n"
    "  <struct name=\"SUB\"><reg name=\"CTRL\"><bits name=\"Fld\" pos=\"1:0\"/></reg></struct>\n"
    "  <reg name=\"ARR\" count=\"2\"><bits name=\"reservedX\" pos=\"0\"/><bits name=\"K\" pos=\"1\"/></reg>\n"
    "  <memory name=\"MEM\" size=\"4\"/><enum name=\"Mode\"><entry name=\"A\"/></enum>\n"
    "</module>\n"
    "<module name=\"Timer\"><reg name=\"CTRL\"/><reg name=\"Ctl2\"/></module>\n"
    "<instance name=\"U0\" type=\"uart\" address=\"0\"/>\n"
    "</archive>\n"
    "<archive relative=\"second.xml\"><module name=\"Dma\"><reg name=\"SRC\"><bits name=\"reserved\" pos=\"0\"/>"
    "<bits name=\"A\" pos=\"1\"/></reg></module></archive>\n"
    "</chip>\n";

// Fixture over kTweakXml; its helpers share the base's model and captured log lines, so a test can
// mix direct model calls with tweak() calls.
class Tweak : public HwdescTest
{
protected:
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs against a chip that
    // failed to load.
    void SetUp() override
    {
        HwdescTest::SetUp();
        ASSERT_TRUE(load(kTweakXml)) << messages().toStdString();
    }

    // Clears the log first, so a test compares only this call's lines. It overwrites the same file
    // every time and returns applyTweak's result, which is false once the tweak stops on a path or
    // name it cannot resolve.
    bool tweak(const QByteArray& json)
    {
        lines->clear();
        const QString file = path("tweak.json");
        EXPECT_TRUE(writeText(file, json));
        return model->applyTweak(file);
    }

    // Splits on every dot, so "uart.ctrl" becomes {"uart", "ctrl"} and "uart." ends in an empty
    // part; callers that expect absence check for nullptr.
    DevDescEntity* find(const QString& dotted) const { return model->findByPath(dotted.split('.')); }

    // "<tweak file>: <where>: <why>", the line before a step's own.
    QString said(const QString& where, const QString& why) const { return path("tweak.json") + ": " + where + ": " + why; }

    // Lists a register's fields by name and its bit holes as "hole msb:lsb", skipping groups and
    // other children. For example, EN at bit 0 followed by a hole over bits 7..1 gives {"EN",
    // "hole 7:1"}. The path must exist, since the result of find is dereferenced unchecked.
    QStringList fieldNames(const QString& regPath) const
    {
        QStringList out;
        for (const DevDescEntity* c : find(regPath)->children) {
            if (c->toBitField())
                out << c->name;
            else if (const DevDescBitHole* h = c->toBitHole())
                out << QString("hole %1:%2").arg(h->msb).arg(h->lsb);
        }
        return out;
    }
};

// Every case runs on the same model, so the closing checks show that none of them changed
// anything. Warnings come in ascending key order, not document order, and key matching is
// case-sensitive. "Module_remove" is therefore unknown and, with its capital M, sorts ahead of
// "module_lowercase_al".
TEST_F(Tweak, DocumentsThatAreNoObjectChangeNothing)
{
    // A key the tweak does not know changes nothing either, but is warned
    // about by name: a misspelt key would leave out what it holds. So are
    // a document that is no object and a key of another shape.
    const QString unknown = path("tweak.json") + ": %1: unknown key ignored";
    // Each case pairs a JSON text with the exact log lines it must produce.
    const struct {
        QByteArray json;
        QStringList said;
    } cases[] = {
        {"[]", {path("tweak.json") + ": an object expected, nothing tweaked"}},
        {"not json", {path("tweak.json") + ":1:1: invalid JSON at offset 1: illegal value, nothing tweaked"}},
        {"", {path("tweak.json") + ":1:1: invalid JSON at offset 0: illegal value, nothing tweaked"}},
        {"{\n  \"module_lowercase\": [\"uart\",]\n}",
         {path("tweak.json") + ":2:31: invalid JSON at offset 33: object is missing after a comma, nothing tweaked"}},
        {"{\"module_rename\": [1], \"module_remove\": {\"a\": 1}}",
         {said("module_remove", "a list of paths expected, ignored"),
          said("module_rename", "an object of paths and names expected, ignored")}},
        {"{\"module_remove\": \"uart.ctrl\", \"module_lowercase_all\": \"yes\", \"archive_lowercase\": null}",
         {said("archive_lowercase", "a list of archive names expected, ignored"),
          said("module_lowercase_all", "true or false expected, ignored"),
          said("module_remove", "a list of paths expected, ignored")}},
        {"{\"other\": 1}", {unknown.arg("other")}},
        {"{\"module_lowercase_al\": true, \"Module_remove\": [\"uart.ctrl\"], \"module_lowercase\": []}",
         {unknown.arg("Module_remove"), unknown.arg("module_lowercase_al")}},
    };
    // A malformed document or key is only warned about: tweak() still returns true for each case.
    for (const auto& c : cases) {
        EXPECT_TRUE(tweak(c.json)) << c.json.constData();
        EXPECT_EQ(*lines, c.said) << c.json.constData();
    }
    // CTRL kept its name after every case, including the ones that named "uart.ctrl" under a bad
    // key shape.
    EXPECT_NE(find("uart.ctrl"), nullptr);
    EXPECT_EQ(find("uart.ctrl")->name, "CTRL");
}

// An unreadable file is the one outcome here that returns false before any key is read. The
// message names the path as given, so an empty path leaves two spaces.
TEST_F(Tweak, MissingFileFailsWithItsPath)
{
    const QString absent = path("absent.json");
    EXPECT_FALSE(model->applyTweak(absent));
    EXPECT_EQ(*lines, QStringList({"failed to open " + absent + " for read: no such file or directory"}));
    lines->clear();
    EXPECT_FALSE(model->applyTweak(""));
    EXPECT_EQ(*lines, QStringList({"failed to open  for read: no such file or directory"}));
}

// Keys sort with capitals first, so they run as "Timer.ctl2", then "timer.ctrl", then "timer.zed".
// Ctl2 gets "" because 5 is no string, CTRL becomes "zed", and "timer.zed" then renames that same
// register to "final name!".
TEST_F(Tweak, RenamesSetTheValueVerbatimInKeyOrder)
{
    // Kept as a pointer because the names this test checks are changed by the tweak.
    DevDescEntity* timer = model->findModule("timer");
    // Keys run in ascending order and each sees the names set before it:
    // "timer.ctrl" renames CTRL to zed, then "timer.zed" finds it. A value
    // that is no string is the empty name.
    ASSERT_TRUE(tweak("{\"module_rename\": {\"timer.zed\": \"final name!\", \"timer.ctrl\": \"zed\", \"Timer.ctl2\": 5}}"))
        << messages().toStdString();
    EXPECT_EQ(*lines, QStringList({said("module_rename: Timer.ctl2", "a string expected, renamed to \"\"")}));
    EXPECT_EQ(timer->children[0]->name, "final name!");
    EXPECT_EQ(timer->children[1]->name, "");

    // A one-part path renames the module; the later key then no longer finds it.
    DevDescEntity* uart = model->findModule("uart");
    // "uart" sorts before "uart.SUB.ctrl", so the module is renamed first. The later key then
    // fails and the tweak returns false, yet the rename already made stays.
    EXPECT_FALSE(tweak("{\"module_rename\": {\"uart.SUB.ctrl\": \"x\", \"uart\": \"a.b c\"}}"));
    EXPECT_EQ(*lines, QStringList({said("module_rename: uart.SUB.ctrl", "\"uart\" names no module"),
                                   "uart.SUB.ctrl not exist"}));
    // The new name is set verbatim, dots and space included.
    EXPECT_EQ(uart->name, "a.b c");
    EXPECT_EQ(uart->findChild("SUB")->children[0]->name, "CTRL");
}

TEST_F(Tweak, RenameOfAMissingPathStopsTheTweak)
{
    // "a.x" sorts first and fails at its first part, so the tweak stops with just its two lines.
    EXPECT_FALSE(tweak("{\"module_rename\": {\"a.x\": \"y\", \"uart.nope\": \"z\", \"uart.ctrl\": \"late\"}}"));
    EXPECT_EQ(*lines, QStringList({said("module_rename: a.x", "\"a\" names no module"), "a.x not exist"}));
    // Ascending order puts "uart.CTRL.EN" before "uart.ctrl.missing", since C precedes c. EN is
    // renamed, the missing field stops the tweak, and "uart.memx" is never looked at.
    EXPECT_FALSE(tweak("{\"module_rename\": {\"uart.CTRL.EN\": \"enable\", \"uart.ctrl.missing\": \"z\", \"uart.memx\": \"y\"}}"));
    EXPECT_EQ(*lines, QStringList({said("module_rename: uart.ctrl.missing", "reg CTRL holds nothing named \"missing\""),
                                   "uart.ctrl.missing not exist"}));
    // The rename made before the failing key is kept.
    EXPECT_EQ(find("uart.ctrl.enable")->name, "enable");
}

// A tweak looks names up through its index: every letter, Z as much as A,
// matches in either case, and a module renamed by the tweak is found by its
// new name (not its old one) by the keys and steps after the rename.
TEST_F(Tweak, LookupsIgnoreCaseOfEveryLetterAndFollowRenames)
{
    // Each case reloads this chip, so no case sees another's changes; Z sits at both ends of
    // several names to exercise case folding on that letter.
    const QByteArray xml = "<chip>\n<archive relative=\"regs/a.xml\">\n"
                           "<module name=\"ZONE\"><reg name=\"Buzz\"><bits name=\"FIZZ\" pos=\"0\"/></reg></module>\n"
                           "<module name=\"zeta\"><reg name=\"CTRL\"/></module>\n"
                           "<module name=\"Timer\"><reg name=\"CTRL\"/></module>\n"
                           "</archive>\n</chip>\n";
    struct Case {
        const char* json;
        const char* found;   // after the tweak: a path and the name at its end, or the tweak's error
    } cases[] = {
        {"{\"module_rename\": {\"zone.BUZZ.fizz\": \"f\"}}", "zone.buzz.f"},
        {"{\"module_rename\": {\"ZETA.ctrl\": \"c\"}}", "zeta.c"},
        {"{\"module_lowercase\": [\"Zone\"]}", "zone.buzz"},
        {"{\"module_rename\": {\"timer\": \"Wire\", \"wire.ctrl\": \"go\"}}", "wire.go"},
        {"{\"module_rename\": {\"timer\": \"Wire\"}, \"module_lowercase\": [\"WIRE\"]}", "wire.ctrl"},
        {"{\"module_rename\": {\"timer\": \"Wire\"}, \"module_remove\": [\"wIRE.CTRL\"]}", "Wire"},
        {"{\"module_rename\": {\"timer\": \"Wire\", \"timer.ctrl\": \"go\"}}",
         "module_rename: timer.ctrl: \"timer\" names no module"},
    };
    // load() replaces the model's contents with a fresh copy of the chip for every case.
    for (const Case& c : cases) {
        ASSERT_TRUE(load(xml)) << messages().toStdString();
        const bool ok = tweak(c.json);
        const QString found = c.found;
        // A colon marks an expected error message; the success strings are dotted paths, which
        // never hold one.
        if (found.contains(':')) {
            EXPECT_FALSE(ok) << c.json;
            // value(0) yields an empty string when nothing was logged, so a missing message fails
            // the comparison instead of reading out of range.
            EXPECT_EQ(lines->value(0), path("tweak.json") + ": " + found) << c.json;
            continue;
        }
        EXPECT_TRUE(ok) << c.json << ": " << messages().toStdString();
        const DevDescEntity* e = find(found);
        ASSERT_NE(e, nullptr) << c.json;
        // The last dotted part is the expected name: "zone.buzz.f" expects "f" and "Wire" expects
        // "Wire". This case-sensitive compare proves renames and lower-casing really set those
        // names.
        EXPECT_EQ(e->name, found.section('.', -1)) << c.json;
        // The removal case expects the module alone: its only register CTRL, reached as
        // "wIRE.CTRL" after the rename, must be gone.
        if (found == "Wire")
            EXPECT_EQ(e->findChild("CTRL"), nullptr) << c.json;
    }
}

// A one-part path names a module, which cannot be removed. "uart." asks for a child with an empty
// name, which UART does not hold. Both stop the tweak.
TEST_F(Tweak, RemovalsNeedAChildPath)
{
    EXPECT_FALSE(tweak("{\"module_remove\": [\"uart\"]}"));
    EXPECT_EQ(*lines, QStringList({said("module_remove[0]", "UART is a module: only what a module holds can be removed"),
                                   "uart not exist"}));
    EXPECT_FALSE(tweak("{\"module_remove\": [\"uart.\"]}"));
    EXPECT_EQ(*lines, QStringList({said("module_remove[0]", "module UART holds nothing named \"\""), "uart. not exist"}));

    // MEM's offset is taken before the removals to show that it does not move.
    DevDescEntity* uart = model->findModule("uart");
    const quint32 memOffset = uart->findChild("MEM")->offset;
    // "UART.arr.arr" names the array's element register, and removing it takes the array ARR with
    // it; removing the Mode enum drops it from the model's enum list too.
    ASSERT_TRUE(tweak("{\"module_remove\": [\"uart.ctrl\", \"UART.arr.arr\", \"uart.mode\", \"uart.sub\"]}"))
        << messages().toStdString();
    EXPECT_EQ(uart->findChild("CTRL"), nullptr);
    EXPECT_EQ(uart->findChild("SUB"), nullptr);
    EXPECT_EQ(uart->findChild("ARR"), nullptr);   // went with its register
    EXPECT_EQ(uart->findChild("MEM")->offset, memOffset);
    EXPECT_EQ(model->findEnum("mode"), nullptr);   // no list keeps a destroyed enum
    // Holes of the removed sizes keep everything else where it was.
    const auto shapeOf = [](const DevDescEntity* module) {
        QStringList shape;
        for (const DevDescEntity* c : module->children)
            shape << QString("%1 %2/%3").arg(c->toHole() ? "hole" : c->name).arg(c->offset).arg(c->size);
        return shape;
    };
    // Each removed child leaves a hole of its own place and size: CTRL 0/4, SUB 8/4, and the
    // two-element ARR 12/8, while ONLY and MEM stay at 4 and 20.
    EXPECT_EQ(shapeOf(uart), QStringList({"hole 0/4", "ONLY 4/4", "hole 8/4", "hole 12/8", "MEM 20/4"}));
    // MEM goes first; CTRL is already a nameless hole, so the second entry fails.
    EXPECT_FALSE(tweak("{\"module_remove\": [\"uart.mem\", \"uart.ctrl\"]}"));
    EXPECT_EQ(*lines, QStringList({said("module_remove[1]", "module UART holds nothing named \"ctrl\""),
                                   "uart.ctrl not exist"}));
    // A failing entry does not undo the removals before it in the same list.
    EXPECT_EQ(shapeOf(uart).last(), "hole 20/4");   // the removal before the failing one stays
}

// Only registers, array elements and structs with the registers they hold are lower-cased. The
// module name, the memory, the enum and all bit fields keep their case.
TEST_F(Tweak, LowerCasingTouchesRegistersArraysAndStructsOnly)
{
    ASSERT_TRUE(tweak("{\"module_lowercase\": [\"uart\"]}"));
    DevDescEntity* uart = model->findModule("uart");
    EXPECT_EQ(uart->name, "UART");
    QStringList names;
    for (const DevDescEntity* c : uart->children)
        names << c->name;
    EXPECT_EQ(names, QStringList({"ctrl", "only", "sub", "arr", "MEM", "Mode"}));
    EXPECT_EQ(uart->findChild("sub")->children[0]->name, "ctrl");
    EXPECT_EQ(uart->findChild("arr")->children[0]->name, "arr");
    EXPECT_EQ(uart->findChild("ctrl")->children[1]->name, "EN");   // fields keep their case
    EXPECT_EQ(find("timer.ctrl")->name, "CTRL");                  // other modules untouched
}

TEST_F(Tweak, LowerCasingAllOrByArchive)
{
    // A string is not a boolean here, so nothing is lower-cased and the call still succeeds.
    ASSERT_TRUE(tweak("{\"module_lowercase_all\": \"yes\"}"));   // a string is no true
    EXPECT_EQ(find("timer.ctrl")->name, "CTRL");
    // "SECOND" matches the archive second.xml by base name, ignoring case, and lower-cases only
    // the Dma module it holds; Timer lives in the first archive and keeps "Ctl2".
    ASSERT_TRUE(tweak("{\"archive_lowercase\": [\"SECOND\"]}"));
    EXPECT_EQ(find("dma.src")->name, "src");
    EXPECT_EQ(find("timer.ctl2")->name, "Ctl2");
    ASSERT_TRUE(tweak("{\"module_lowercase_all\": true}"));
    EXPECT_EQ(find("timer.ctl2")->name, "ctl2");
    // An unknown archive name stops the tweak and is reported both with context and in a short
    // form.
    EXPECT_FALSE(tweak("{\"archive_lowercase\": [\"third\"]}"));
    EXPECT_EQ(*lines, QStringList({said("archive_lowercase[0]", "\"third\" names no archive (an archive is named by "
                                                                "the base name of its relative path)"),
                                   "archive not exist, third"}));
}

TEST_F(Tweak, FirstUnknownModuleStopsTheList)
{
    // The list runs in order: timer is lower-cased before "nope" stops it, and dma, after the
    // failure, keeps SRC.
    EXPECT_FALSE(tweak("{\"module_lowercase\": [\"timer\", \"nope\", \"dma\"]}"));
    EXPECT_EQ(*lines, QStringList({said("module_lowercase[1]", "\"nope\" names no module"), "module not exist, nope"}));
    EXPECT_EQ(find("timer.ctrl")->name, "ctrl");
    EXPECT_EQ(find("dma.src")->name, "SRC");
    // A non-string entry is read as the empty name, which no module has, so it gives two
    // contextual lines before the short one.
    EXPECT_FALSE(tweak("{\"module_remove_reserved_bits\": [1]}"));   // not a string: the empty name
    EXPECT_EQ(*lines, QStringList({said("module_remove_reserved_bits[0]", "a string expected, read as \"\""),
                                   said("module_remove_reserved_bits[0]", "\"\" names no module"),
                                   "module not exist, "}));
    // "first" matches regs/first.xml by base name and is processed before "x" fails, so UART's
    // reserved fields are already holes.
    EXPECT_FALSE(tweak("{\"archive_remove_reserved_bits\": [\"first\", \"x\"]}"));
    EXPECT_EQ(*lines, QStringList({said("archive_remove_reserved_bits[1]", "\"x\" names no archive (an archive is "
                                                                           "named by the base name of its relative "
                                                                           "path)"),
                                   "archive not exist, x"}));
    // Reserved_0 (3:1) and bits_RESERVED (7:4) merge into one hole 7:1. "rsvd" is kept because it
    // does not contain "reserved". Bits 31:9 are a hole that no field covers.
    EXPECT_EQ(fieldNames("uart.ctrl"), QStringList({"EN", "hole 7:1", "rsvd", "hole 31:9"}));
}

TEST_F(Tweak, ReservedBitsBecomeHoles)
{
    // Names containing "reserved" in any case are removed: "reserved", "RESERVED2" and "reservedX"
    // all go, while "rsvd" stays.
    ASSERT_TRUE(tweak("{\"module_remove_reserved_bits\": [\"UART\"]}"));
    EXPECT_EQ(fieldNames("uart.ctrl"), QStringList({"EN", "hole 7:1", "rsvd", "hole 31:9"}));
    // The group lost its reserved member, so its mask shrank.
    DevDescBitGroup* group = find("uart.ctrl.g")->toBitGroup();
    ASSERT_EQ(group->members.size(), 1);
    EXPECT_EQ(group->mask(), 0x1u);
    // Nothing left: no fields, no holes.
    EXPECT_TRUE(fieldNames("uart.only").isEmpty());
    EXPECT_FALSE(find("uart.only")->containsBitField());
    // In the array element, reservedX at bit 0 becomes hole 0:0, ahead of K at bit 1.
    EXPECT_EQ(fieldNames("uart.arr.arr"), QStringList({"hole 0:0", "K", "hole 31:2"}));
    // The list named only UART, so Dma's reserved field is untouched until the _all key below.
    EXPECT_EQ(fieldNames("dma.src"), QStringList({"reserved", "A", "hole 31:2"}));   // another module

    ASSERT_TRUE(tweak("{\"module_remove_reserved_bits_all\": true}"));
    EXPECT_EQ(fieldNames("dma.src"), QStringList({"hole 0:0", "A", "hole 31:2"}));
}

// A tweak's look-ups go through an index of names and its removals drop
// references once per batch: the names compared and entities visited
// (lookupWork) grow with the entries and the model, where a scan per entry
// over a module, the module list or the whole tree would grow with their
// product. Each case also checks what the tweak made.
TEST(TweakCost, WorkGrowsWithTheEntriesAndTheModelNotTheirProduct)
{
    ensureApp();
    // With 2000 entries, a scan per entry would cost about n times n, millions of steps, far above
    // the bound of 8 × (n + entities) checked below.
    static constexpr int n = 2000;
    QByteArray regs, fieldRegs, instances, options, enumsAndLinks, modules, archives, lowercases, remove, renames,
        removeInstances, removeOptions, removeEnums, archiveNames, sameModule;
    for (int i = 0; i < n; ++i) {
        const QByteArray k = QByteArray::number(i);
        regs += "<reg name=\"r" + k + "\"/>";
        fieldRegs += "<reg name=\"r" + k + "\"><bits name=\"en\" pos=\"0\"/><bits name=\"reserved\" pos=\"7:1\"/>"
                     "<bitgroup name=\"g\"><entry ref=\"en\"/><entry ref=\"reserved\"/></bitgroup></reg>";
        instances += "<instance name=\"i" + k + "\" type=\"t\" address=\"" + QByteArray::number(4 * i) + "\"/>";
        options += "<option name=\"o" + k + "\" value=\"" + k + "\"/>";
        enumsAndLinks += "<enum name=\"e" + k + "\"><entry name=\"e" + k + "_a\"/></enum><reg name=\"r" + k
                         + "\"><bits name=\"f\" pos=\"0\"><options linkenum=\"e" + k + "\"/></bits></reg>";
        modules += "<module name=\"M" + k + "\"><reg name=\"R\"><bits name=\"en\" pos=\"0\"/>"
                   "<bits name=\"reserved\" pos=\"31:1\"/></reg></module>";
        archives += "<archive relative=\"x/a" + k + ".xml\"><module name=\"m" + k + "\"><reg name=\"r\">"
                    "<bits name=\"en\" pos=\"0\"/><bits name=\"reserved\" pos=\"7:1\"/></reg></module></archive>";
        // A separator for every entry but the first keeps each list valid JSON.
        const QByteArray comma = i ? ", " : "";
        lowercases += comma + "\"m" + k + "\"";
        renames += comma + "\"m.r" + k + "\": \"s" + k + "\"";
        remove += comma + "\"m.r" + k + "\"";
        // Prepending builds the instance paths in reverse, so the last instance is removed first.
        removeInstances.prepend("\"m.i" + k + "\"" + comma);   // last first
        removeOptions += comma + "\"m.r.f.o" + k + "\"";
        removeEnums += comma + "\"m.e" + k + "\"";
        archiveNames += comma + "\"A" + k + "\"";
        // "M" repeated n times; each case swaps in the name of a module or archive it means, so
        // the same name is processed n times.
        sameModule += comma + "\"M\"";
    }
    // Wraps a body in one archive named regs/a.xml, whose base name "a" the archive cases use.
    const auto chip = [](const QByteArray& body) {
        return "<chip>\n<archive relative=\"regs/a.xml\">\n" + body + "\n</archive>\n</chip>\n";
    };
    struct Case {
        const char* what;
        QByteArray xml;
        QByteArray json;
        std::function<void(DevDescModel&)> check;
    };
    // Each case gives its chip, its tweak and a check of the result; the cost bound is the same
    // for all.
    const Case cases[] = {
        {"every register renamed", chip("<module name=\"m\">" + regs + "</module>"), "{\"module_rename\": {" + renames + "}}",
         [](DevDescModel& m) {
             const DevDescModule* module = m.findModule("m");
             EXPECT_EQ(module->children.first()->name, "s0");
             EXPECT_EQ(module->children.last()->name, QString("s%1").arg(n - 1));
         }},
        // The first hole takes the byte register's unit, the later ones 4:
        // that register is gone by then.
        {"every register removed", chip("<module name=\"m\"><reg8 name=\"b\"/><reg8 name=\"b2\"/><reg8 name=\"b3\"/>"
                                        "<reg8 name=\"b4\"/>" + regs + "</module>"),
         "{\"module_remove\": [\"m.b\", \"m.b2\", \"m.b3\", \"m.b4\", " + remove + "]}",
         [](DevDescModel& m) {
             const DevDescModule* module = m.findModule("m");
             ASSERT_EQ(module->children.size(), n + 4);
             QList<quint32> units;
             for (const DevDescEntity* c : module->children) {
                 ASSERT_TRUE(c->toHole());
                 units << c->toHole()->unit;
             }
             // b to b4 were 8-bit registers, so their holes have unit 1; every later hole replaces
             // a 4-byte register.
             EXPECT_EQ(units.mid(0, 5), QList<quint32>({1, 1, 1, 1, 4}));
             EXPECT_EQ(units.last(), 4u);
             // The four byte registers fill offsets 0 to 3, so r0 sits at 4 and the last of the
             // 2000 at 4 + 4 × 1999.
             EXPECT_EQ(module->children.last()->offset, quint32(4 + 4 * (n - 1)));
         }},
        {"every instance of a module removed, the last first",
         chip("<module name=\"t\"><reg name=\"r\"/></module><module name=\"m\">" + instances
              + "<reg name=\"r\"/></module><instance name=\"u\" type=\"m\" address=\"0\"/>"),
         "{\"module_remove\": [" + removeInstances + "]}",
         [](DevDescModel& m) {
             // Only the instance "u", outside module m, survives, and m keeps its one register.
             ASSERT_EQ(m.instances.size(), 1);
             EXPECT_EQ(m.instances.first()->name, "u");
             EXPECT_EQ(m.findModule("m")->children.size(), 1);
         }},
        {"every option of a field removed",
         chip("<module name=\"m\"><reg name=\"r\"><bits name=\"f\" pos=\"3:0\"><options>" + options
              + "</options></bits></reg></module>"),
         "{\"module_remove\": [" + removeOptions + "]}",
         [](DevDescModel& m) { EXPECT_TRUE(m.findByPath({"m", "r", "f"})->children.isEmpty()); }},
        {"every enum removed, with the fields that link them",
         chip("<module name=\"m\">" + enumsAndLinks + "</module>"), "{\"module_remove\": [" + removeEnums + "]}",
         [](DevDescModel& m) {
             // Removing an enum also clears every field's link to it.
             EXPECT_TRUE(m.enums.isEmpty());
             for (const DevDescBitField* f : m.findModule("m")->descendantBitFields())
                 ASSERT_EQ(f->linkedEnum, nullptr);
         }},
        {"every module lower-cased by name", chip(modules), "{\"module_lowercase\": [" + lowercases.toUpper() + "]}",
         [](DevDescModel& m) {
             // Upper-casing the list ("M0"...) still finds every module, since names are matched
             // without regard to case.
             EXPECT_EQ(m.modules.first()->children.first()->name, "r");
             EXPECT_EQ(m.modules.last()->children.first()->name, "r");
         }},
        {"one module named over and over", chip("<module name=\"m\">" + regs + "</module>"),
         "{\"module_lowercase\": [" + QByteArray(sameModule).replace("M", "m") + "], \"module_remove_reserved_bits\": ["
             + QByteArray(sameModule).replace("M", "m") + "]}",
         [](DevDescModel& m) { EXPECT_EQ(m.findModule("m")->children.size(), n); }},
        {"one archive of many modules named over and over", chip(modules),
         "{\"archive_lowercase\": [" + QByteArray(sameModule).replace("M", "a") + "], \"archive_remove_reserved_bits\": ["
             + QByteArray(sameModule).replace("M", "A") + "]}",
         [](DevDescModel& m) {
             // The archive is named as "a" for lower-casing and "A" for reserved bits; both match
             // regs/a.xml.
             EXPECT_EQ(m.modules.last()->children.first()->name, "r");
             EXPECT_EQ(m.modules.last()->children.first()->children.size(), 2);   // en and a hole
         }},
        {"every archive rid of reserved bits by name", "<chip>\n" + archives + "\n</chip>\n",
         "{\"archive_remove_reserved_bits\": [" + archiveNames + "]}",
         [](DevDescModel& m) {
             for (const DevDescModule* module : {m.modules.first(), m.modules.last()}) {
                 const DevDescEntity* reg = module->children.first();
                 ASSERT_EQ(reg->children.size(), 2);
                 EXPECT_EQ(reg->children.at(0)->name, "en");
                 EXPECT_TRUE(reg->children.at(1)->toBitHole());
             }
         }},
        {"one module of many registers rid of reserved bits", chip("<module name=\"m\">" + fieldRegs + "</module>"),
         "{\"module_remove_reserved_bits\": [\"m\"]}",
         [](DevDescModel& m) {
             for (const DevDescEntity* reg : m.findModule("m")->children) {
                 ASSERT_EQ(reg->children.size(), 3);
                 const DevDescBitGroup* group = reg->children.at(0)->toBitGroup();
                 ASSERT_TRUE(group);
                 ASSERT_EQ(group->members.size(), 1);
                 EXPECT_EQ(group->members.first()->name, "en");
             }
         }},
    };
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // A fresh model per case keeps each case's lookupWork difference separate from the others.
    for (const Case& c : cases) {
        auto lines = std::make_shared<QStringList>();
        DevDescModel model(capturingLogger(lines, LogVerbose));
        ASSERT_TRUE(writeText(dir.filePath("hw.xml"), c.xml));
        ASSERT_TRUE(writeText(dir.filePath("t.json"), c.json));
        ASSERT_TRUE(model.loadXml(dir.filePath("hw.xml"))) << c.what << ": " << lines->join('\n').toStdString();
        // Counted before the tweak, since removals shrink the tree. Growth is the difference of
        // lookupWork before and after the tweak, so work from loading is excluded. A rename of
        // 2000 registers, with about 2000 entities, must stay near 32000, where a scan per entry
        // would be about 4 000 000.
        const quint64 entities = quint64(model.root->descendants().size());
        const quint64 before = model.lookupWork();
        EXPECT_TRUE(model.applyTweak(dir.filePath("t.json"))) << c.what << ": " << lines->join('\n').toStdString();
        // None of these tweaks may warn; a warning would mean an entry was not applied as meant.
        EXPECT_TRUE(lines->isEmpty()) << c.what << ": " << lines->join('\n').toStdString();
        EXPECT_LE(model.lookupWork() - before, 8 * (quint64(n) + entities)) << c.what;
        c.check(model);
    }
}


// What a register holds, in order: fields and holes with their bits,
// groups with their members.
QStringList registerLayout(const DevDescEntity* reg)
{
    // Fields and holes show their bits, groups their members; any other child falls back to
    // entityText.
    QStringList out;
    for (const DevDescEntity* c : reg->children) {
        if (const DevDescBitField* field = c->toBitField()) {
            out << QString("%1 %2:%3").arg(field->name).arg(field->msb).arg(field->lsb);
        } else if (const DevDescBitHole* hole = c->toBitHole()) {
            out << QString("hole %1:%2").arg(hole->msb).arg(hole->lsb);
        } else if (const DevDescBitGroup* group = c->toBitGroup()) {
            QStringList members;
            for (const DevDescBitField* member : group->members)
                members << member->name;
            out << QString("%1 [%2]").arg(group->name, members.join(' '));
        } else {
            out << entityText(c);
        }
    }
    return out;
}

// Removals from one register: its groups drop what went and its bit holes
// are made again once for all of them, where a removal at a time re-sorted
// the register, built its index again and walked its groups. The work
// (lookupWork) grows with the removals and the register, not their
// product. Each case also checks that the register holds what one read
// without the removed children holds.
TEST(TweakCost, RemovalsFromOneRegisterAreOnePass)
{
    ensureApp();
    static constexpr int n = 2000;
    QByteArray fields, evenFields, groups, members, evenMembers, removeFields, removeGroups, removeOddFields;
    for (int i = 0; i < n; ++i) {
        const QByteArray k = QByteArray::number(i);
        // Positions wrap at 32, so the 2000 fields overlap heavily; loading warns about that,
        // which is why the log is cleared below.
        const QByteArray field = "<bits name=\"f" + k + "\" pos=\"" + QByteArray::number(i % 32) + "\"/>";
        const QByteArray member = "<entry ref=\"f" + k + "\"/>";
        fields += field;
        members += member;
        if (i % 2 == 0) {
            evenFields += field;
            evenMembers += member;
        }
        // Every group holds f0, so removing groups never touches fields.
        groups += "<bitgroup name=\"g" + k + "\"><entry ref=\"f0\"/></bitgroup>";
        const QByteArray comma = i ? ", " : "";
        // From the middle out: neither end of the list.
        const QByteArray middleOut = QByteArray::number(i % 2 ? n / 2 + i / 2 : n / 2 - 1 - i / 2);
        removeFields += comma + "\"m.r.f" + middleOut + "\"";
        removeGroups += comma + "\"m.r.g" + middleOut + "\"";
        // Odd fields only; the first odd index (1) gets no separator.
        if (i % 2)
            removeOddFields += QByteArray(i > 1 ? ", " : "") + "\"m.r.f" + k + "\"";
    }
    const auto chip = [](const QByteArray& regBody) {
        return "<chip>\n<archive relative=\"regs/a.xml\">\n<module name=\"m\"><reg name=\"r\">" + regBody
               + "</reg></module>\n</archive>\n</chip>\n";
    };
    struct Case {
        const char* what;
        QByteArray xml;
        QByteArray json;
        QByteArray after;
    };
    // Each case's `after` is a chip written as if the removed children were never there, loaded
    // separately as the expected result.
    const Case cases[] = {
        {"every field removed", chip(fields + "<bitgroup name=\"all\">" + members + "</bitgroup>"),
         "{\"module_remove\": [" + removeFields + "]}", chip("<bitgroup name=\"all\"/>")},
        {"every other field removed", chip(fields + "<bitgroup name=\"all\">" + members + "</bitgroup>"),
         "{\"module_remove\": [" + removeOddFields + "]}",
         chip(evenFields + "<bitgroup name=\"all\">" + evenMembers + "</bitgroup>")},
        {"every group removed", chip("<bits name=\"f0\" pos=\"3:0\"/>" + groups),
         "{\"module_remove\": [" + removeGroups + "]}", chip("<bits name=\"f0\" pos=\"3:0\"/>")},
    };
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    for (const Case& c : cases) {
        auto lines = std::make_shared<QStringList>();
        // Shares the log with the model under test; the log is cleared before the tweak, so only
        // the tweak's lines count.
        DevDescModel expected(capturingLogger(lines, LogVerbose));
        ASSERT_TRUE(writeText(dir.filePath("after.xml"), c.after));
        ASSERT_TRUE(expected.loadXml(dir.filePath("after.xml"))) << c.what << ": " << lines->join('\n').toStdString();
        DevDescModel model(capturingLogger(lines, LogVerbose));
        ASSERT_TRUE(writeText(dir.filePath("hw.xml"), c.xml));
        ASSERT_TRUE(writeText(dir.filePath("t.json"), c.json));
        ASSERT_TRUE(model.loadXml(dir.filePath("hw.xml"))) << c.what << ": " << lines->join('\n').toStdString();
        lines->clear();   // the overlapping fields are told
        const quint64 entities = quint64(model.root->descendants().size());
        const quint64 before = model.lookupWork();
        EXPECT_TRUE(model.applyTweak(dir.filePath("t.json"))) << c.what << ": " << lines->join('\n').toStdString();
        EXPECT_TRUE(lines->isEmpty()) << c.what << ": " << lines->join('\n').toStdString();
        EXPECT_LE(model.lookupWork() - before, 8 * (quint64(n) + entities)) << c.what;
        // The tweaked register must match, child by child, the one read without the removed
        // children.
        EXPECT_EQ(registerLayout(model.findByPath({"m", "r"})), registerLayout(expected.findByPath({"m", "r"})))
            << c.what;
    }
}


// A tweak's removals from a register make its bit holes again once, at the
// end; a removal at a time, as DevDescModel::removeByPath outside a tweak
// does it, made them after each field. Random registers and removals
// (nameless children, renamed holes, options, groups, paths that fail)
// leave the same register either way.
TEST(TweakRemovals, LeaveWhatRemovalsOneAtATimeLeave)
{
    ensureApp();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // Counts across all seeds, so the closing checks show that failing and nameless removals
    // really occurred.
    int failed = 0;
    int holesRemoved = 0;
    int removed = 0;
    // Fixed seeds make each register and removal list the same on every run, and a failure message
    // names its seed.
    for (unsigned seed = 1; seed <= 500; ++seed) {
        std::mt19937 random(seed);
        // Returns a value in [0, n); n must be positive.
        const auto pick = [&random](int n) { return int(random() % unsigned(n)); };
        // One register in three is 16 bits wide.
        const bool narrow = pick(3) == 0;
        const int width = narrow ? 16 : 32;
        QByteArray body;
        const int fieldCount = 1 + pick(6);
        QStringList options;
        for (int f = 0; f < fieldCount; ++f) {
            // The lsb is bit 0 a quarter of the time, otherwise anywhere in the register.
            const int lsb = pick(4) == 0 ? 0 : pick(width);
            // A lone field reaches the top bit half the time; otherwise a field spans up to four
            // bits, clamped to the width, so fields may overlap.
            const int msb = fieldCount == 1 && pick(2) ? width - 1 : std::min(width - 1, lsb + pick(4));
            body += QString("<bits name=\"f%1\" pos=\"%2:%3\">").arg(f).arg(msb).arg(lsb).toUtf8();
            // One field in three gets two options, and one of the two is chosen for removal.
            if (pick(3) == 0) {
                body += "<options><option name=\"o0\" value=\"1\"/><option name=\"o1\"/></options>";
                options << QString("m.r.f%1.o%2").arg(f).arg(pick(2));
            }
            body += "</bits>";
        }
        // Zero to two groups, each holding each field with a one-in-two chance.
        const int groupCount = pick(3);
        for (int g = 0; g < groupCount; ++g) {
            body += "<bitgroup name=\"g" + QByteArray::number(g) + "\">";
            for (int f = 0; f < fieldCount; ++f) {
                if (pick(2))
                    body += "<entry ref=\"f" + QByteArray::number(f) + "\"/>";
            }
            body += "</bitgroup>";
        }
        const QByteArray tag = narrow ? "reg16" : "reg";
        const QByteArray xml = "<chip>\n<archive relative=\"regs/a.xml\">\n<module name=\"m\"><" + tag
                               + " name=\"r\">" + body + "</" + tag + "></module>\n</archive>\n</chip>\n";
        // These renames name the nameless child "h", make f1 nameless, give g0 a field's name, and
        // rename f0 with a capital. Each is chosen one time in six. A rename whose path is absent
        // stops the whole tweak.
        const QStringList renameChoices = {"\"m.r.\": \"h\"", "\"m.r.f1\": \"\"", "\"m.r.g0\": \"f2\"",
                                           "\"m.r.f0\": \"F3\""};
        QStringList renames;
        for (const QString& rename : renameChoices) {
            if (pick(6) == 0)
                renames << rename;
        }
        // Children that are there, each field once (in either case), in
        // random order, among nameless ones, renamed holes and options;
        // now and then one that is not there.
        QStringList removals;
        // Field paths use the capital F one time in three.
        for (int f = 0; f < fieldCount; ++f)
            removals << QString(pick(3) ? "m.r.f%1" : "m.r.F%1").arg(f);
        for (int g = 0; g < groupCount; ++g)
            removals << QString("m.r.g%1").arg(g);
        removals << options;
        // Zero to two removals of the nameless child; each later one finds a different nameless
        // child or fails.
        for (int i = 0, n = pick(3); i < n; ++i)
            removals << "m.r.";
        // "h" exists only when the "m.r." rename ran, so this entry may fail.
        if (pick(3) == 0)
            removals << "m.r.h";
        std::shuffle(removals.begin(), removals.end(), random);
        // Keeps a random prefix of at least one entry.
        removals = removals.mid(0, 1 + pick(removals.size()));
        // One time in six, a path that cannot exist is inserted at a random place: f9 is past the
        // six possible fields, and "m.r..x" looks inside a nameless child.
        if (pick(6) == 0)
            removals.insert(pick(removals.size() + 1), pick(2) ? "m.r..x" : "m.r.f9");
        const QString renameJson = "\"module_rename\": {" + renames.join(", ") + "}";
        const QString removeJson = "\"module_remove\": [\"" + removals.join("\", \"") + "\"]";
        ASSERT_TRUE(writeText(dir.filePath("hw.xml"), xml));

        auto lines = std::make_shared<QStringList>();
        DevDescModel batch(capturingLogger(lines, LogVerbose));
        ASSERT_TRUE(batch.loadXml(dir.filePath("hw.xml"))) << lines->join('\n').toStdString();
        ASSERT_TRUE(writeText(dir.filePath("t.json"), ("{" + renameJson + ", " + removeJson + "}").toUtf8()));
        // The batch: renames and removals in one tweak.
        const bool batchDone = batch.applyTweak(dir.filePath("t.json"));

        // The reference: the renames alone by tweak, then each removal through removeByPath.
        DevDescModel single(capturingLogger(lines, LogVerbose));
        ASSERT_TRUE(single.loadXml(dir.filePath("hw.xml"))) << lines->join('\n').toStdString();
        ASSERT_TRUE(writeText(dir.filePath("t.json"), ("{" + renameJson + "}").toUtf8()));
        // A rename of what is not there stops the tweak before its removals.
        bool singleDone = single.applyTweak(dir.filePath("t.json"));
        // Stops at the first failed removal, as the batch tweak stops at its first failing entry.
        for (int i = 0; singleDone && i < removals.size(); ++i) {
            // Counts a nameless removal only when such a child exists just before it.
            holesRemoved += removals.at(i) == "m.r." && single.findByPath({"m", "r", ""}) ? 1 : 0;
            singleDone = single.removeByPath(removals.at(i).split('.'));
            failed += singleDone ? 0 : 1;
            removed += singleDone ? 1 : 0;
        }

        const QString what = QString("seed %1: %2 %3").arg(seed).arg(renameJson, removeJson);
        // Both ways must agree on success and on the register they leave, including hasBitFields.
        EXPECT_EQ(batchDone, singleDone) << what.toStdString();
        const DevDescReg* batchReg = batch.findByPath({"m", "r"})->toReg();
        const DevDescReg* singleReg = single.findByPath({"m", "r"})->toReg();
        EXPECT_EQ(registerLayout(batchReg), registerLayout(singleReg)) << what.toStdString();
        EXPECT_EQ(batchReg->hasBitFields, singleReg->hasBitFields) << what.toStdString();
    }
    // Removals that fail and that remove nameless children came up.
    EXPECT_GE(failed, 30);
    // Bounds failures from above, so not almost every seed ends in a failed removal.
    EXPECT_LE(failed, 270);
    EXPECT_GE(holesRemoved, 20);
}

}  // namespace
