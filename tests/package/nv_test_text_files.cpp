#include "NvProject.h"
#include "nv_test_support.h"

#include <cstring>
#include <functional>
#include <random>

using namespace nvtest;

namespace {

struct TextFixture : ::testing::Test {
    std::shared_ptr<QStringList> log;
    Logger logger = capturingLogger(log, LogWarning);
    TempFiles files;

    // Loads a project of one module text; gives the project's log.
    bool loadModule(NvProject& project, const QByteArray& module, const QByteArray& projectExtra = QByteArray())
    {
        files.write("m.nvm", module);
        log->clear();
        return project.load(files.write("p.prj", projectText({"m.nvm"}, 1, projectExtra)));
    }
};

const QByteArray kItems = block("s", "7 (STRUCT)", 0, -1, {}, 300) + block("c", "1 (CHAR)", 1, 0, "0x7F") +
                          block("w", "8 (WSTRING)", 2, 0, {}, 0, "    ITEM_SIZE = 16\n") +
                          block("l", "4 (LONG)", 3, 2, "0xFFFFFFFF") + block("h", "2 (SHORT)", 4, -1, "010", 301);

TEST_F(TextFixture, ModuleReadErrors)
{
    struct Case {
        const char* what;
        QByteArray body;    // after the module header (line 1) and the MODULE line (line 2)
        QString message;    // empty: fails without a message
    };
    const Case cases[] = {
        {"unknown module key", "OWNER = me\n", "invalid line 3"},
        {"'#' line with '=' inside a block", "  BEGIN_ITEM\n# ITEM_NAME = x\n  END_ITEM\n", "invalid line 4"},
        {"content before the type", "  BEGIN_ITEM\n ITEM_CONTENT = 5\n ITEM_TYPE = 1 (CHAR)\n END_ITEM\n",
         "invalid item content at line 4"},
        {"size on a scalar", "  BEGIN_ITEM\n ITEM_TYPE = 4 (LONG)\n ITEM_SIZE = 4\n END_ITEM\n",
         "invalid item size at line 5"},
        {"unknown type label", "  BEGIN_ITEM\n ITEM_TYPE = 4 (long)\n END_ITEM\n", "invalid item type at line 4"},
        {"unknown item key", "  BEGIN_ITEM\n ITEM_OWNER = x\n END_ITEM\n", "invalid line 4"},
        {"parent not yet read", block("a", "4 (LONG)", 0, -1) + block("b", "4 (LONG)", 1, -1) +
                                    block("c", "4 (LONG)", 2, -1) + block("d", "4 (LONG)", 3, -1) +
                                    block("e", "4 (LONG)", 4, -1) + block("f", "4 (LONG)", 5, 5),
         "%1:43: invalid ITEM_PARENT 5, -1 or a position from 0 to 4 expected"},
        {"missing parent", "  BEGIN_ITEM\n ITEM_INDEX = 0\n END_ITEM\n", "missing ITEM_PARENT at line 5"},
        {"missing index", "  BEGIN_ITEM\n ITEM_PARENT = -1\n END_ITEM\n", "missing ITEM_INDEX at line 5"},
        {"no END_ITEM", block("a", "4 (LONG)", 0, -1) + "  BEGIN_ITEM\n ITEM_INDEX = 1\n", {}},
        {"'=' on the BEGIN_ITEM line", "  BEGIN_ITEM = 1\n ITEM_INDEX = 0\n ITEM_PARENT = -1\n END_ITEM\n",
         "invalid line 6"},
    };
    for (const Case& c : cases) {
        NvProject project(logger);
        EXPECT_FALSE(loadModule(project, moduleHeader("m") + c.body)) << c.what;
        EXPECT_EQ(*log, c.message.isEmpty() ? QStringList() : QStringList{QString(c.message).replace("%1", files.path("m.nvm"))})
            << c.what;
        EXPECT_TRUE(project.modules.isEmpty()) << c.what;
    }
}

// ITEM_INDEX and ITEM_PARENT are told by the file, their own line and the
// text: no value of theirs stands for a missing line.
TEST_F(TextFixture, ItemIndexAndParentAreToldAtTheirLine)
{
    const QByteArray first = block("a", "4 (LONG)", 0, -1, "0x1");   // lines 3 to 10
    struct Case {
        QByteArray body;
        QString message;   // after "<path>:"; empty: read
    } cases[] = {
        // The second block's ITEM_INDEX is line 16, its ITEM_PARENT line 17.
        {first + block("b", "4 (LONG)", 1, 99, "0x2"), "17: invalid ITEM_PARENT 99, -1 or 0 expected"},
        {first + block("b", "4 (LONG)", 1, -2, "0x2"), "17: invalid ITEM_PARENT -2, -1 or 0 expected"},
        {first + block("b", "4 (LONG)", 1, 0, "0x2") + block("c", "4 (LONG)", 2, 2, "0x3"),
         "25: invalid ITEM_PARENT 2, -1 or a position from 0 to 1 expected"},
        {block("a", "4 (LONG)", 0, 0, "0x1"), "9: invalid ITEM_PARENT 0, -1 expected, no item comes before it"},
        {block("a", "4 (LONG)", 0, -2, "0x1"), "9: invalid ITEM_PARENT -2, -1 expected, no item comes before it"},
        {"  BEGIN_ITEM\n    ITEM_INDEX = 4294967295\n    ITEM_PARENT = -1\n  END_ITEM\n",
         "4: invalid ITEM_INDEX 4294967295, a number from 0 to 4294967294 expected"},
        {"  BEGIN_ITEM\n    ITEM_INDEX = 4294967294\n    ITEM_PARENT = -1\n  END_ITEM\n", {}},
        {first + block("b", "4 (LONG)", 1, 0, "0x2"), {}},
    };
    for (const Case& c : cases) {
        NvProject project(logger);
        const bool read = loadModule(project, moduleHeader("m") + c.body);
        EXPECT_EQ(read, c.message.isEmpty()) << c.body.constData();
        EXPECT_EQ(*log, c.message.isEmpty() ? QStringList() : QStringList{files.path("m.nvm") + ":" + c.message})
            << c.body.constData();
    }
}

// Project and module files whose lines end with CR alone (classic Mac)
// read as those with LF or CR LF; a file whose first line ends with LF
// keeps a lone CR inside its line, as ever.
TEST_F(TextFixture, LineEnds)
{
    const QByteArray module = moduleHeader("m") + "  DESCRIPTION = d\n" + block("a", "4 (LONG)", 0, -1, "0x11", 7) +
                              block("b", "1 (CHAR)", 1, 0, "0x100", 8);
    const QByteArray project = projectText({"m.nvm"}) + "  ALIGNMENT = 8\n";
    const auto withEnds = [](QByteArray text, const char* end) { return text.replace("\n", end); };
    struct Case {
        const char* what;
        const char* moduleEnd;
        const char* projectEnd;
    } cases[] = {
        {"LF", "\n", "\n"},
        {"CR LF", "\r\n", "\r\n"},
        {"CR", "\r", "\r"},
        {"CR module, LF project", "\r", "\n"},
        {"CR LF module, CR project", "\r\n", "\r"},
    };
    for (const Case& c : cases) {
        files.write("m.nvm", withEnds(module, c.moduleEnd));
        log->clear();
        NvProject loaded(logger);
        ASSERT_TRUE(loaded.load(files.write("p.prj", withEnds(project, c.projectEnd)))) << c.what;
        // The CHAR's overflow names its line: the lines are counted alike.
        EXPECT_EQ(*log, QStringList({files.path("m.nvm") + ":16: value 0x100 of CHAR b cut to 0x0",
                                     "char value 0x100 overflow at line 16"}))
            << c.what;
        EXPECT_EQ(loaded.alignment, 8u) << c.what;
        ASSERT_EQ(loaded.modules.size(), 1) << c.what;
        const NvModule* m = loaded.modules.first();
        EXPECT_EQ(m->description, QByteArray("d")) << c.what;
        ASSERT_EQ(m->allItems().size(), 2) << c.what;
        EXPECT_EQ(m->allItems().at(0)->id, 7u) << c.what;
        EXPECT_EQ(m->allItems().at(1)->parent, m->allItems().at(0)) << c.what;
        EXPECT_EQ(m->allItems().at(1)->value, 0u) << c.what;
    }

    // A lone CR after a first line that ends with LF stays in its line.
    files.write("m.nvm", moduleHeader("m") + "  DESCRIPTION = a\rb\n");
    NvProject kept(logger);
    ASSERT_TRUE(kept.load(files.write("p.prj", project)));
    ASSERT_EQ(kept.modules.size(), 1);
    EXPECT_EQ(kept.modules.first()->description, QByteArray("a\rb"));
}

TEST_F(TextFixture, ModuleLinesThatAreIgnored)
{
    NvProject project(logger);
    ASSERT_TRUE(loadModule(project, moduleHeader("m", 2) + "# MODULE = other\nno equals here\n"
                                        "  BEGIN_ITEM\n# a comment-looking line\n  ITEM_TYPE = 1 (CHAR)\n"
                                        "  ITEM_CONTENT = 0x100\n  ITEM_INDEX = 0\n  ITEM_PARENT = -1\n"
                                        "  END_ITEM\nDESCRIPTION = d = e\n"));
    // An item without a name is told by its type alone.
    EXPECT_EQ(*log, QStringList({files.path("m.nvm") + ":8: value 0x100 of CHAR cut to 0x0",
                                 "char value 0x100 overflow at line 8"}));
    NvModule* m = project.modules.value(0);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->version, 2);
    EXPECT_EQ(m->name, QByteArray("m"));
    EXPECT_EQ(m->description, QByteArray("d = e"));
    ASSERT_EQ(m->items.size(), 1);
    EXPECT_EQ(m->items[0]->value, 0u);
}

TEST_F(TextFixture, ScalarContentWidths)
{
    NvProject project(logger);
    ASSERT_TRUE(loadModule(project, moduleHeader("m") + block("c", "1 (CHAR)", 0, -1, "010") +
                                        block("h", "2 (SHORT)", 1, -1, "0x12345") +
                                        block("l", "4 (LONG)", 2, -1, "0xFFFFFFFF") +
                                        block("z", "4 (LONG)", 3, -1, "0XfF")));
    EXPECT_EQ(*log, QStringList({files.path("m.nvm") + ":15: value 0x12345 of SHORT h cut to 0x2345",
                                 "short value 0x12345 overflow at line 15"}));
    QList<quint32> values;
    for (NvItem* item : project.modules[0]->items)
        values.append(item->value);
    EXPECT_EQ(values, (QList<quint32>{8, 0x2345, 0xFFFFFFFF, 0xFF}));
}

TEST_F(TextFixture, ProjectReadErrors)
{
    struct Case {
        const char* what;
        QByteArray text;
        QString message;
    };
    const QByteArray head = "# Dravensoft Quortane Project File, Format Version 2.0 trailing text\n";
    const Case cases[] = {
        {"unknown key", head + "PROJECT = x\nOWNER = me\n", "invalid line 3"},
        {"blank before '#'", head + " # PROJECT = x\n", "invalid line 2"},
        // What the first line holds instead, then the reader's own line.
        {"module header in a project", "# Dravensoft Quortane NV Module File, Format Version 1.0\n",
         "%1:1: # Dravensoft Quortane NV Module File, Format Version 1.0, the header of an NV project expected|"
         "invalid version string in %1"},
        {"empty file", "", "%1 is empty: an NV project expected|invalid version string in %1"},
        {"empty first line", "\nMODULE = m.nvm\n",
         "%1:1: an empty line, the header of an NV project expected|invalid version string in %1"},
        {"duplicated module", head + "MODULE = m.nvm\nMODULE = sub/m2.nvm\n", "duplicated module m"},
        {"missing module", head + "MODULE = none.nvm\n", "failed to open %2 for read: no such file or directory"},
    };
    files.write("m.nvm", moduleHeader("m") + block("a", "4 (LONG)", 0, -1));
    QDir(files.dir.path()).mkdir("sub");
    files.write("sub/m2.nvm", moduleHeader("m"));
    for (const Case& c : cases) {
        NvProject project(logger);
        log->clear();
        const QString path = files.write("p.prj", c.text);
        EXPECT_FALSE(project.load(path)) << c.what;
        EXPECT_EQ(*log, QString(c.message).replace("%1", path).replace("%2", files.path("none.nvm")).split('|'))
            << c.what;
    }
    // Modules read before a failure stay.
    NvProject project(logger);
    EXPECT_FALSE(project.load(files.write("p.prj", head + "MODULE = m.nvm\nMODULE = sub/m2.nvm\n")));
    EXPECT_EQ(project.modules.size(), 1);
}

// Modules are found by name through an index: loading n modules compares
// a few names per module, where a scan of the modules loaded so far would
// compare n * n / 2. A duplicate is still the later module of a name,
// whichever project file it comes from.
TEST_F(TextFixture, ModulesAreFoundByNameInProportionToTheirNumber)
{
    const int n = 2000;
    QList<QByteArray> names;
    for (int i = 0; i < n; ++i) {
        const QByteArray name = "m" + QByteArray::number(i);
        files.write(QString::fromLatin1(name + ".nvm"), moduleHeader(name) + block("a", "4 (LONG)", 0, -1, "1", i));
        names.append(name + ".nvm");
    }
    files.write("again.nvm", moduleHeader("m0"));
    files.write("last.nvm", moduleHeader("m" + QByteArray::number(n - 1)));
    struct Case {
        const char* what;
        QList<QList<QByteArray>> projects;   // module files of each project file, loaded in turn
        int loaded;                          // modules kept
        QString message;                     // of the last load; empty: every load succeeds
    } cases[] = {
        {"distinct", {names}, n, {}},
        {"first repeated last", {names + QList<QByteArray>{"again.nvm"}}, n, "duplicated module m0"},
        {"last repeated", {names + QList<QByteArray>{"last.nvm"}}, n, "duplicated module m1999"},
        {"repeated in a later project", {names, {"again.nvm"}}, n, "duplicated module m0"},
        {"projects in turn", {names.mid(0, n / 2), names.mid(n / 2)}, n, {}},
    };
    for (const Case& c : cases) {
        NvProject project(logger);
        log->clear();
        bool ok = true;
        for (const QList<QByteArray>& modules : c.projects)
            ok = project.load(files.write("p.prj", projectText(modules)));
        EXPECT_EQ(ok, c.message.isEmpty()) << c.what;
        EXPECT_EQ(*log, c.message.isEmpty() ? QStringList() : QStringList{c.message}) << c.what;
        ASSERT_EQ(project.modules.size(), c.loaded) << c.what;
        EXPECT_LE(project.moduleNameComparisons(), quint64(4 * n)) << c.what;
        EXPECT_EQ(project.findModule("m0"), project.modules.first()) << c.what;
        EXPECT_EQ(project.findModule("m1999"), project.modules.last()) << c.what;
        EXPECT_EQ(project.findModule("m"), nullptr) << c.what;
        // Cleared, the project forgets the names with the modules.
        project.clear();
        EXPECT_EQ(project.findModule("m0"), nullptr) << c.what;
        EXPECT_TRUE(project.load(files.write("p.prj", projectText({"again.nvm"})))) << c.what;
        EXPECT_EQ(project.findModule("m0"), project.modules.value(0)) << c.what;
    }
}

// ITEM_PARENT is a position in the pre-order of the items read so far, and
// a child goes behind its parent's subtree. A module keeps that order in a
// balanced tree: finding the parent and placing the child take a few steps
// each whatever the order of the blocks, where a list walks or moves up to
// all of them. The order is checked against the list the format describes,
// kept here the plain way.
TEST_F(TextFixture, ItemsFindTheirParentInProportionToTheirNumber)
{
    const int n = 3000;
    std::mt19937 random(11);
    struct Case {
        const char* what;
        std::function<int(int)> parent;   // of item k, in file order; -1: top level
    };
    const Case cases[] = {
        {"members right after their structure", [](int k) { return k % 4 == 0 ? -1 : k - k % 4; }},
        {"members of the first structure after all the others", [](int k) { return k < n / 2 ? -1 : 0; }},
        {"one member each, after all structures", [](int k) { return k < n / 2 ? -1 : k - n / 2; }},
        {"one member each, from the last structure", [](int k) { return k < n / 2 ? -1 : n - 1 - k; }},
        {"members of members, long after", [](int k) { return k < n / 3 ? -1 : k - n / 3; }},
        {"a chain n deep", [](int k) { return k - 1; }},
        {"any item read before", [&](int k) { return int(random() % unsigned(k + 1)) - 1; }},
    };
    for (const Case& c : cases) {
        QList<int> order;                  // item numbers in pre-order
        QVector<QList<int>> children(n);
        QByteArray text = moduleHeader("m");
        QVector<int> parents(n);
        for (int k = 0; k < n; ++k) {
            const int p = parents[k] = c.parent(k);
            text += block("i" + QByteArray::number(k), "7 (STRUCT)", k, p < 0 ? -1 : order.indexOf(p));
            if (p < 0) {
                order.append(k);
                continue;
            }
            int last = p;
            while (!children[last].isEmpty())
                last = children[last].last();
            order.insert(order.indexOf(last) + 1, k);
            children[p].append(k);
        }
        NvProject project(logger);
        ASSERT_TRUE(loadModule(project, text)) << c.what << ": " << log->join('\n').toStdString();
        const NvModule* m = project.modules.first();
        QList<QByteArray> want, got;
        for (int k : order)
            want << "i" + QByteArray::number(k) + " in " +
                        (parents[k] < 0 ? QByteArray("-") : "i" + QByteArray::number(parents[k]));
        for (const NvItem* item : m->allItems())
            got << item->name + " in " + (item->parent ? item->parent->name : QByteArray("-"));
        EXPECT_EQ(got, want) << c.what;
        EXPECT_LE(m->orderSteps(), quint64(64 * n)) << c.what;
    }
}

TEST_F(TextFixture, ProjectKeysAndComments)
{
    NvProject project(logger);
    files.write("m.nvm", moduleHeader("m") + block("a", "4 (LONG)", 0, -1));
    QDir(files.dir.path()).mkdir("mods");
    files.write("mods/k.nvm", moduleHeader("k"));
    const QByteArray text = "# Dravensoft Quortane Project File, Format Version 2.0\n"
                            "#OWNER = comment\n"
                            "no equals sign\n"
                            "PROJECT = first\nPROJECT = demo\nALIGNMENT = 8\nTARGET = t 1\n"
                            "DESCRIPTION = a = b\nMODULE = m.nvm\nMODULE = mods\\k.nvm\n";
    ASSERT_TRUE(project.load(files.write("p.prj", text))) << log->join('|').toStdString();
    EXPECT_EQ(project.version, 2);
    EXPECT_EQ(project.projectName, QByteArray("demo"));
    EXPECT_EQ(project.alignment, 8u);
    EXPECT_EQ(project.target, QByteArray("t 1"));
    EXPECT_EQ(project.description, QByteArray("a = b"));
    ASSERT_EQ(project.modules.size(), 2);
    EXPECT_EQ(project.modules[1]->fileName, QByteArray("k.nvm"));
    EXPECT_EQ(project.modules[1]->name, QByteArray("k"));
}

TEST_F(TextFixture, WriteAndReadBack)
{
    NvProject project(logger);
    ASSERT_TRUE(loadModule(project, moduleHeader("m", 2) + "DESCRIPTION = radio\n" + kItems,
                           "TARGET = tgt\nDESCRIPTION = about\n"));
    QDir(files.dir.path()).mkdir("out");
    ASSERT_TRUE(project.save(files.path("out/q.prj")));

    const QByteArray hashes(80, '#');
    EXPECT_EQ(files.read("out/q.prj"),
              "# Dravensoft Quortane Project File, Format Version 1.0\n"
              "# WARNING: DO NOT EDIT OR DELETE THIS PROJECT FILE!\n\n" + hashes +
                  "\n  PROJECT     =  demo\n  ALIGNMENT   =  4\n  TARGET      =  tgt\n  DESCRIPTION =  about\n\n" +
                  hashes + "\n\n# Begin Project Module\n\n  MODULE     =  m.nvm\n\n# End Project Module\n\n" + hashes +
                  "\n");
    const QByteArray module = files.read("out/m.nvm");
    EXPECT_TRUE(module.startsWith("# Dravensoft Quortane NV Module File, Format Version 1.0\n"
                                  "# WARNING: DO NOT EDIT OR DELETE THIS NV Module FILE!\n\n" +
                                  QByteArray(79, '#') + "\n  MODULE      = m\n  DESCRIPTION = radio\n\n" + hashes +
                                  "\n\n# Begin Module Item\n  BEGIN_ITEM\n"))
        << module.constData();
    EXPECT_TRUE(module.contains("  BEGIN_ITEM\n    ITEM_NAME    = w\n    ITEM_ID      = 0\n"
                                "    ITEM_TYPE    = 8 (WSTRING)\n    ITEM_SIZE    = 16\n    ITEM_CONTENT = \n"
                                "    ITEM_INDEX   = 2\n    ITEM_PARENT  = 0\n    ITEM_DESC    = \n  END_ITEM\n\n"));
    EXPECT_TRUE(module.contains("    ITEM_TYPE    = 4 (LONG)\n    ITEM_CONTENT = 0xFFFFFFFF\n"
                                "    ITEM_INDEX   = 3\n    ITEM_PARENT  = 2\n"));
    EXPECT_TRUE(module.endsWith("  END_ITEM\n\n\n# End Module Item\n\n" + hashes + "\n"));

    NvProject again(logger);
    ASSERT_TRUE(again.load(files.path("out/q.prj")));
    EXPECT_EQ(again.version, 1);
    ASSERT_EQ(again.modules.size(), 1);
    EXPECT_EQ(again.modules[0]->version, 1);
    auto describe = [](NvModule* m) {
        QList<QByteArray> out;
        for (NvItem* item : m->allItems())
            out.append(item->name + " " + QByteArray::number(item->type) + " " + QByteArray::number(item->id) + " " +
                       QByteArray::number(item->value) + " " + QByteArray::number(item->index) + " " +
                       QByteArray::number(item->parent ? item->parent->index : -1) + " " +
                       QByteArray::number(item->offset) + " " + QByteArray::number(item->size));
        return out;
    };
    EXPECT_EQ(describe(again.modules[0]), describe(project.modules[0]));
    EXPECT_EQ(describe(again.modules[0]).size(), 5);
}

TEST_F(TextFixture, SaveFailures)
{
    NvProject project(logger);
    ASSERT_TRUE(loadModule(project, moduleHeader("m") + kItems));
    log->clear();
    EXPECT_FALSE(project.save(files.path("no/dir/q.prj")));
    EXPECT_EQ(*log, QStringList{"failed to open " + files.path("no/dir/q.prj") +
                                 " for write: no such file or directory"});

    // A module file that cannot be written is not a success, and the
    // project file does not go in place without it.
    QDir(files.dir.path()).mkpath("out/m.nvm/blocked");
    log->clear();
    EXPECT_FALSE(project.save(files.path("out/q.prj")));
    EXPECT_EQ(log->size(), 1);
    EXPECT_TRUE(log->value(0).startsWith("failed to open ") && log->value(0).endsWith("m.nvm for write: is a directory"))
        << log->join('\n').toStdString();
    EXPECT_FALSE(files.exists("out/q.prj"));
    EXPECT_EQ(QDir(files.path("out")).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{"m.nvm"});

    // Texts that would open or close an item block when read back.
    struct Unkept {
        QByteArray* text;
        QByteArray value;
    };
    NvModule* module = project.modules[0];
    NvItem* item = module->allItems()[1];
    for (const Unkept& c : {Unkept{&module->name, "m BEGIN_ITEM"}, Unkept{&module->description, "xBEGIN_ITEMx"},
                            Unkept{&item->name, "c END_ITEM"}, Unkept{&item->description, "END_ITEM"}}) {
        const QByteArray kept = *c.text;
        *c.text = c.value;
        QFile::remove(files.path("out/q.prj"));
        log->clear();
        EXPECT_FALSE(project.save(files.path("out/q.prj"))) << c.value.constData();
        EXPECT_EQ(*log, QStringList{"module file cannot hold the text " + c.value}) << c.value.constData();
        *c.text = kept;
    }
    // The other markers mean nothing where they stand.
    QDir(files.dir.path()).rmpath("out/m.nvm/blocked");
    QDir(files.dir.path()).mkpath("out");
    module->description = "END_ITEM";
    item->description = "BEGIN_ITEM";
    log->clear();
    EXPECT_TRUE(project.save(files.path("out/q.prj"))) << log->join('|').toStdString();
    NvProject again(logger);
    ASSERT_TRUE(again.load(files.path("out/q.prj")));
    EXPECT_EQ(again.modules[0]->description, "END_ITEM");
    EXPECT_EQ(again.modules[0]->allItems()[1]->description, "BEGIN_ITEM");

    // A module file name from the project file that is no plain name.
    project.modules[0]->fileName = "..";
    log->clear();
    EXPECT_FALSE(project.save(files.path("q2.prj")));
    EXPECT_EQ(*log, QStringList{"invalid module file name .."});
}

TEST_F(TextFixture, ValueFileLines)
{
    NvProject project(logger);
    QHash<QByteArray, uint> values;
    ASSERT_TRUE(project.loadNvValues(files.write("v.nv", "/m\\a=5\n"
                                                         "// m\\b=6\n"
                                                         "no equals\n"
                                                         "  m\\c  =  0x1f // nvid/1 offset/0 type/1\n"
                                                         "m\\e=12=13\n"
                                                         "m\\f=0x10/2\n"
                                                         "m\\c=0x20\n"
                                                         "m\\g=010\r\n"),
                                     values));
    QHash<QByteArray, uint> expected{{"m\\c", 0x20}, {"m\\e", 12}, {"m\\f", 16}, {"m\\g", 8}};
    EXPECT_EQ(values, expected);
}

// Every number of the three files is one whole number of its notation that
// fits its field, or the load fails naming the file, the line and the key:
// a typo is never read as 0 or as another item.
TEST_F(TextFixture, NumbersAreWholeOrRefusedByFileAndLine)
{
    enum File { Module, Project, Values };
    struct Case {
        File file;
        const char* key;      // in the module's item block; ignored for the other files
        const char* text;
        const char* message;  // after "<path>:<line>: "; null: read
        qint64 value;         // when read: the field as the model holds it
    } cases[] = {
        {Module, "ITEM_ID", "0x11", "5: invalid ITEM_ID 0x11, a number expected", 0},
        {Module, "ITEM_ID", "Ox11", "5: invalid ITEM_ID Ox11, a number expected", 0},
        {Module, "ITEM_ID", "65536", "5: invalid ITEM_ID 65536, a number from 0 to 65535 expected", 0},
        // An empty id, content or size reads as a missing one: 0.
        {Module, "ITEM_ID", "", nullptr, 0},
        {Module, "ITEM_ID", "1 7", "5: invalid ITEM_ID 1 7, a number expected", 0},
        {Module, "ITEM_ID", "+17", nullptr, 17},
        {Module, "ITEM_ID", "-0", "5: invalid ITEM_ID -0, a number expected", 0},
        {Module, "ITEM_ID", "17 # id", "5: invalid ITEM_ID 17 # id, a number expected", 0},
        {Module, "ITEM_ID", "65535", nullptr, 65535},
        {Module, "ITEM_ID", "017", nullptr, 17},
        {Module, "ITEM_INDEX", "x", "8: invalid ITEM_INDEX x, a number expected", 0},
        {Module, "ITEM_INDEX", "", "8: invalid ITEM_INDEX , a number expected", 0},
        {Module, "ITEM_INDEX", "-1", "8: invalid ITEM_INDEX -1, a number expected", 0},
        {Module, "ITEM_INDEX", "4294967296", "8: invalid ITEM_INDEX 4294967296, a number from 0 to 4294967294 expected",
         0},
        {Module, "ITEM_PARENT", "one", "9: invalid ITEM_PARENT one, a number expected", 0},
        {Module, "ITEM_PARENT", "-", "9: invalid ITEM_PARENT -, a number expected", 0},
        {Module, "ITEM_PARENT", "-001", nullptr, -1},
        {Module, "ITEM_PARENT", "+-1", "9: invalid ITEM_PARENT +-1, a number expected", 0},
        {Module, "ITEM_PARENT", "", "9: invalid ITEM_PARENT , a number expected", 0},
        {Module, "ITEM_PARENT", "2147483648", "9: invalid ITEM_PARENT 2147483648, a 32-bit number expected", 0},
        {Module, "ITEM_PARENT", "-2147483649", "9: invalid ITEM_PARENT -2147483649, a 32-bit number expected", 0},
        {Module, "ITEM_PARENT", "-1", nullptr, -1},
        {Module, "ITEM_CONTENT", "0x1G", "7: invalid ITEM_CONTENT 0x1G, a number expected", 0},
        {Module, "ITEM_CONTENT", "0x100000000", "7: invalid ITEM_CONTENT 0x100000000, a 32-bit number expected", 0},
        {Module, "ITEM_CONTENT", "", nullptr, 0},
        {Module, "ITEM_CONTENT", "+0x7", nullptr, 7},
        {Module, "ITEM_CONTENT", "7u", "7: invalid ITEM_CONTENT 7u, a number expected", 0},
        {Module, "ITEM_CONTENT", "-7", "7: invalid ITEM_CONTENT -7, a number expected", 0},
        {Module, "ITEM_CONTENT", "5 5", "7: invalid ITEM_CONTENT 5 5, a number expected", 0},
        {Module, "ITEM_CONTENT", "089", "7: invalid ITEM_CONTENT 089, a number expected", 0},
        {Module, "ITEM_CONTENT", "0XaBc", nullptr, 0xABC},
        {Module, "ITEM_CONTENT", "010", nullptr, 8},
        {Module, "ITEM_CONTENT", "0xFFFFFFFF", nullptr, 0xFFFFFFFF},
        {Module, "ITEM_SIZE", "sixteen", "7: invalid ITEM_SIZE sixteen, a number expected", 0},
        {Module, "ITEM_SIZE", "", nullptr, 0},
        {Module, "ITEM_SIZE", "+16", nullptr, 16},
        {Module, "ITEM_SIZE", "0x10", nullptr, 16},
        {Project, nullptr, "four", "3: invalid ALIGNMENT four, a number expected", 0},
        {Project, nullptr, "0x4", "3: invalid ALIGNMENT 0x4, a number expected", 0},
        {Project, nullptr, "08", nullptr, 8},
        {Project, nullptr, "+8", nullptr, 8},
        // A missing alignment is 4: an empty one, which always read as 0,
        // is no missing one.
        {Project, nullptr, "", "3: invalid ALIGNMENT , a number expected", 0},
        {Values, nullptr, "0x1G", "2: invalid m\\a 0x1G, a number expected", 0},
        {Values, nullptr, "", "2: invalid m\\a , a number expected", 0},
        {Values, nullptr, " // no value", "2: invalid m\\a , a number expected", 0},
        {Values, nullptr, "0x100000000", "2: invalid m\\a 0x100000000, a 32-bit number expected", 0},
        {Values, nullptr, "1 2 // one two", "2: invalid m\\a 1 2, a number expected", 0},
        {Values, nullptr, " 0X1f // nvid/5 offset/0 type/4\r", nullptr, 0x1F},
        {Values, nullptr, "+0x1f", nullptr, 0x1F},
        {Values, nullptr, "0x1fh", "2: invalid m\\a 0x1fh, a number expected", 0},
    };
    for (const Case& c : cases) {
        const bool sized = c.key && !strcmp(c.key, "ITEM_SIZE");
        QMap<QByteArray, QByteArray> fields{{"ITEM_ID", "5"},
                                            {"ITEM_CONTENT", "0x7"},
                                            {"ITEM_SIZE", "4"},
                                            {"ITEM_INDEX", "0"},
                                            {"ITEM_PARENT", "-1"}};
        if (c.file == Module)
            fields[c.key] = c.text;
        const QByteArray valueKey = sized ? "ITEM_SIZE" : "ITEM_CONTENT";
        const QByteArray module = moduleHeader("m") + "  BEGIN_ITEM\n    ITEM_NAME = a\n    ITEM_ID = " +
                                  fields["ITEM_ID"] + "\n    ITEM_TYPE = " + (sized ? "5 (ARRAY)" : "4 (LONG)") +
                                  "\n    " + valueKey + " = " + fields[valueKey] + "\n    ITEM_INDEX = " +
                                  fields["ITEM_INDEX"] + "\n    ITEM_PARENT = " + fields["ITEM_PARENT"] +
                                  "\n  END_ITEM\n";
        const QString modulePath = files.write("m.nvm", module);
        const QByteArray alignment = c.file == Project ? QByteArray(c.text) : QByteArray("4");
        const QString projectPath =
            files.write("p.prj", "# Dravensoft Quortane Project File, Format Version 1.0\nPROJECT = demo\n"
                                 "ALIGNMENT = " + alignment + "\nMODULE = m.nvm\n");
        NvProject project(logger);
        log->clear();
        bool read = project.load(projectPath);
        if (c.file == Values) {
            ASSERT_TRUE(read) << log->join('|').toStdString();
            read = project.applyNvValues(files.write("v.nv", "// value file\nm\\a=" + QByteArray(c.text) + "\n"));
        }
        EXPECT_EQ(read, c.message == nullptr) << c.text;
        if (c.message) {
            const QString path = c.file == Module ? modulePath : c.file == Project ? projectPath : files.path("v.nv");
            EXPECT_EQ(log->join('|').toStdString(), (path + ":" + c.message).toStdString()) << c.text;
            if (c.file != Values)
                EXPECT_TRUE(project.modules.isEmpty()) << c.text;
            continue;
        }
        EXPECT_TRUE(log->isEmpty()) << log->join('|').toStdString();
        ASSERT_EQ(project.modules.size(), 1) << c.text;
        const NvItem* item = project.modules[0]->allItems().value(0);
        ASSERT_TRUE(item) << c.text;
        const QMap<QByteArray, qint64> got{{"ITEM_ID", item->id},
                                          {"ITEM_CONTENT", item->value},
                                          {"ITEM_SIZE", item->value},
                                          {"ITEM_PARENT", item->parent ? item->parent->index : -1}};
        const qint64 value = c.file == Module ? got[c.key] : c.file == Project ? project.alignment : item->value;
        EXPECT_EQ(value, c.value) << c.text;
    }
}

TEST_F(TextFixture, Migration)
{
    const QString csv = files.write("map.csv", "a , b , c\n"
                                               "no comma here\n"
                                               "x\\y,z\\w\n"
                                               "x\\y,later\n"
                                               "p,\n");
    const QByteArray input = "  a  = 0x1 // keep\n"
                             "=a=1\n"
                             "x\\y=7\r\n"
                             "b=2\n"
                             "p=3\n"
                             "q=4";
    files.write("in.nv", input);
    struct Case {
        bool reverse;
        QByteArray output;
        int count;
    };
    const Case cases[] = {
        {false, "  b  = 0x1 // keep\n=a=1\nlater=7\r\nb=2\n=3\nq=4", 3},
        {true, "  a  = 0x1 // keep\n=a=1\nx\\y=7\r\na=2\np=3\nq=4", 1},
    };
    for (const Case& c : cases) {
        int count = -1;
        ASSERT_TRUE(migrateDeltaNv(logger, csv, files.path("in.nv"), files.path("out.nv"), count, c.reverse));
        EXPECT_EQ(files.read("out.nv"), c.output) << c.reverse;
        EXPECT_EQ(count, c.count) << c.reverse;
    }
    int count = 0;
    log->clear();
    EXPECT_FALSE(migrateDeltaNv(logger, files.path("none.csv"), files.path("in.nv"), files.path("o"), count, false));
    EXPECT_FALSE(migrateDeltaNv(logger, csv, files.path("none.nv"), files.path("o"), count, false));
    EXPECT_FALSE(migrateDeltaNv(logger, csv, files.path("in.nv"), files.path("no/o"), count, false));
    EXPECT_EQ(*log, (QStringList{"failed to open " + files.path("none.csv") + " for read: no such file or directory",
                                 "failed to open " + files.path("none.nv") + " for read: no such file or directory",
                                 "failed to open " + files.path("no/o") + " for write: no such file or directory"}));
}

}  // namespace
