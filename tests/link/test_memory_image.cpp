#include "ChannelConnection.h"
#include "LogCapture.h"
#include "MemoryImage.h"
#include "SimulateChannel.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <functional>
#include <cstring>
#include <memory>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

QByteArray counting(int n, int from = 0)
{
    QByteArray b(n, '\0');
    for (int i = 0; i < n; ++i)
        b[i] = char(from + i);
    return b;
}

void writeFile(const QString& path, const QByteArray& data)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(data);
}

QByteArray readImage(const MemoryImage& image, quint32 address, int length, bool* whole = nullptr)
{
    QByteArray out(length, '\0');
    bool ok = image.read(address, out.data(), length);
    if (whole)
        *whole = ok;
    return out;
}

QString regionsText(const MemoryImage& image)
{
    QStringList parts;
    for (const auto& r : image.regions())
        parts << QString("%1+%2").arg(r.start, 0, 16).arg(r.bytes.size());
    return parts.join(' ');
}

}  // namespace

TEST(MemoryImage, WritesKeepRegionsOrderedJoinedAndApart)
{
    struct Step {
        quint32 address;
        int length;
        const char* regions;   // after the step
    };
    // Each case is a sequence of writes of counting bytes.
    const QList<QList<Step>> cases = {
        {{0x100, 16, "100+16"}, {0x110, 4, "100+20"}},                       // extends at the end
        {{0x100, 16, "100+16"}, {0xF0, 16, "f0+32"}},                        // joins at the front
        {{0x100, 8, "100+8"}, {0x110, 8, "100+8 110+8"}, {0x108, 8, "100+24"}},   // fills the gap exactly
        {{0x100, 8, "100+8"}, {0x120, 8, "100+8 120+8"}, {0x104, 0x20, "100+40"}},  // bridges with overlap
        {{0x200, 8, "200+8"}, {0x100, 8, "100+8 200+8"}, {0x180, 4, "100+8 180+4 200+8"}},
        {{0x100, 32, "100+32"}, {0x108, 4, "100+32"}},                       // inside
        {{0x100, 8, "100+8"}, {0x110, 8, "100+8 110+8"}, {0x120, 8, "100+8 110+8 120+8"},
         {0xF8, 0x40, "f8+64"}},                                              // swallows three
    };
    for (const auto& steps : cases) {
        MemoryImage image(Logger(), false);
        QMap<quint32, quint8> model;
        for (const Step& s : steps) {
            const QByteArray data = counting(s.length, int(s.address));
            image.write(s.address, data.constData(), s.length);
            for (int i = 0; i < s.length; ++i)
                model[s.address + quint32(i)] = quint8(data[i]);
            EXPECT_EQ(regionsText(image), QString(s.regions));
        }
        for (auto it = model.begin(); it != model.end(); ++it) {
            quint8 b = 0;
            ASSERT_TRUE(image.read(it.key(), &b, 1));
            EXPECT_EQ(b, it.value()) << std::hex << it.key();
        }
    }
}

TEST(MemoryImage, ReadsFillWhatIsNotLoaded)
{
    MemoryImage image(Logger(), false);
    image.write(0x100, counting(16).constData(), 16);
    image.write(0x120, counting(8, 0x40).constData(), 8);
    bool whole = false;
    EXPECT_EQ(readImage(image, 0x104, 4, &whole), counting(4, 4));
    EXPECT_TRUE(whole);
    EXPECT_EQ(readImage(image, 0x100, 16, &whole), counting(16));
    EXPECT_TRUE(whole);
    // A read not wholly inside one region is the fill byte in every byte,
    // loaded or not: across a gap, over a region's end or start, around a
    // region, or where nothing is.
    const struct {
        quint32 address;
        int length;
    } apart[] = {{0x108, 28}, {0x10C, 8}, {0x11C, 8}, {0xFC, 8}, {0xF0, 0x40}, {0x1000, 4}, {0x127, 2}};
    for (const auto& r : apart) {
        whole = true;
        EXPECT_EQ(readImage(image, r.address, r.length, &whole), QByteArray(r.length, char(0xEE)))
            << std::hex << r.address << "+" << r.length;
        EXPECT_FALSE(whole);
    }
    EXPECT_FALSE(image.read(0x100, nullptr, 4));
    char c = 'x';
    EXPECT_FALSE(image.read(0x100, &c, 0));
    EXPECT_EQ(c, 'x');
    image.write(0x100, nullptr, 4);
    image.write(0x100, "zz", 0);
    EXPECT_EQ(regionsText(image), QString("100+16 120+8"));
}

TEST(MemoryImage, MipsMaskJoinsTheAddressWindows)
{
    MemoryImage image(Logger(), true);
    image.write(0x00001000, counting(16).constData(), 16);
    EXPECT_EQ(readImage(image, 0xA0001000, 16), counting(16));
    EXPECT_EQ(readImage(image, 0x80001004, 4), counting(4, 4));
    image.write(0xA0001010, "abcd", 4);
    EXPECT_EQ(regionsText(image), QString("1000+20"));

    MemoryImage plain(Logger(), false);
    plain.write(0x80001000, "abcd", 4);
    EXPECT_EQ(readImage(plain, 0xA0001000, 4), QByteArray(4, char(0xEE)));
}

TEST(MemoryImage, LoadsTrace32Script)
{
    QTemporaryDir dir;
    const QByteArray file = counting(16, 0x30);
    writeFile(dir.filePath("80000000.bin"), file);
    writeFile(dir.filePath("second.bin"), "WXYZ");
    struct Case {
        const char* script;
        bool loaded;   // 80000000.bin at 0x80000000
    };
    const QList<Case> cases = {
        {"DATA.LOAD.BINARY 80000000.bin 0x80000000 /NOCLEAR\n", true},
        {"data.load.binary 80000000.bin 0x80000000 /NOCLEAR\n", true},
        {"DATA.LOAD.BINARY 80000000.bin 0x80000000 /NOCLEAR\r\n", true},
        {"DATA.LOAD.BINARY   80000000.bin    0x80000000\r\n", true},
        {"DATA.LOAD.BINARY 80000000.bin 0x80000000", true},
        {"DATA.LOAD.BINARY 80000000.bin 020000000000 /NOCLEAR\n", true},
        {"DATA.LOAD.BINARY 80000000.bin 2147483648 /NOCLEAR\n", true},
        {" DATA.LOAD.BINARY 80000000.bin 0x80000000 /NOCLEAR\n", false},
        {"DATA.LOAD.BINARY 80000000.bin\n", false},
        {"DATA.LOAD.BINARY\t80000000.bin\t0x80000000\n", false},
        {"DATA.LOAD.BINARY missing.bin 0x80000000 /NOCLEAR\n", false},
        {"; DATA.LOAD.BINARY 80000000.bin 0x80000000\n", false},
    };
    for (const Case& c : cases) {
        const QString script = dir.filePath("s.cmm");
        writeFile(script, c.script);
        std::shared_ptr<QStringList> lines;
        MemoryImage image(capturingLogger(lines), false);
        EXPECT_TRUE(image.loadCmm(script)) << c.script;
        EXPECT_EQ(readImage(image, 0x80000000, 16) == file, c.loaded) << c.script;
        if (c.loaded)
            EXPECT_EQ(*lines, QStringList("[80000000.bin] address/0x80000000 size/0x10")) << c.script;
    }

    // Later lines overwrite earlier ones; a script from another directory
    // still finds its files beside itself.
    writeFile(dir.filePath("two.cmm"), "DATA.LOAD.BINARY 80000000.bin 0x80000000 /NOCLEAR\n"
                                       "DATA.LOAD.BINARY second.bin 0x80000004 /NOCLEAR\n");
    MemoryImage image(Logger(), false);
    ASSERT_TRUE(QDir::setCurrent(QDir::tempPath()));
    ASSERT_TRUE(image.loadCmm(dir.filePath("two.cmm")));
    EXPECT_EQ(readImage(image, 0x80000000, 12), file.left(4) + "WXYZ" + file.mid(8, 4));

    MemoryImage none(Logger(), false);
    EXPECT_FALSE(none.loadCmm(dir.filePath("absent.cmm")));
}

// The address of a load line reads as strictly as one typed: the whole
// field, C notation, 32 bits. A typo fails the script by line and field
// and loads nothing more, rather than putting the file at some other
// address; every form the dumper and the crash reader write, and every
// form C notation names, loads where it says.
// A load whose address is no number is skipped with a warning naming the
// script, the line and the field; the loads around it still load.
TEST(MemoryImage, ScriptAddressesAreReadWholeOrSkippedByLine)
{
    QTemporaryDir dir;
    const QByteArray file = counting(16, 0x30);
    writeFile(dir.filePath("r.bin"), file);
    writeFile(dir.filePath("later.bin"), "WXYZ");
    const QString script = dir.filePath("s.cmm");
    const QByteArray head = "; a remark\nRegister.Set pc 0x1G\n";   // lines 1 and 2, not read
    const QByteArray tail = "DATA.LOAD.BINARY later.bin 0x100 /NOCLEAR\n";
    struct Case {
        const char* address;
        quint32 at;            // where r.bin lands, when accepted
        const char* problem;   // else what is wrong with the address
    };
    const Case cases[] = {
        {"0x8000000", 0x8000000, nullptr},
        {"0X8000000", 0x8000000, nullptr},
        {"0x8000abcD", 0x8000ABCD, nullptr},
        {"010", 8, nullptr},
        {"134217728", 0x8000000, nullptr},
        {"0", 0, nullptr},
        {"0xfffffff0", 0xFFFFFFF0, nullptr},
        // What base-0 conversion reads around a number: a sign, tabs.
        {"+16", 16, nullptr},
        {"+0x8000000", 0x8000000, nullptr},
        {"\t0x8000000\t", 0x8000000, nullptr},
        {"0x8000000G", 0, "invalid address 0x8000000G, a number expected"},
        {"0x180000000", 0, "invalid address 0x180000000, a 32-bit number expected"},
        {"08", 0, "invalid address 08, a number expected"},
        {"0x", 0, "invalid address 0x, a number expected"},
        {"-0x10", 0, "invalid address -0x10, a number expected"},
        {"+-16", 0, "invalid address +-16, a number expected"},
        {"0x8000000h", 0, "invalid address 0x8000000h, a number expected"},
        {"0x8000000UL", 0, "invalid address 0x8000000UL, a number expected"},
        {"0x8000,0000", 0, "invalid address 0x8000,0000, a number expected"},
        {"D:0x8000000", 0, "invalid address D:0x8000000, a number expected"},
        {"/NOCLEAR", 0, "invalid address /NOCLEAR, a number expected"},
    };
    for (const Case& c : cases) {
        for (const char* end : {"\n", "\r\n"}) {
            writeFile(script, head + "DATA.LOAD.BINARY r.bin " + QByteArray(c.address) + " /NOCLEAR" + end + tail);
            std::shared_ptr<QStringList> lines;
            MemoryImage image(capturingLogger(lines, LogWarning), false);
            EXPECT_TRUE(image.loadCmm(script)) << c.address;
            if (c.problem) {
                EXPECT_EQ(*lines, QStringList(script + ":3: " + c.problem + "; r.bin not loaded")) << c.address;
                const QList<MemoryImage::Region> regions = image.regions();
                ASSERT_EQ(regions.size(), 1) << c.address;   // only the load after it
                EXPECT_EQ(regions.at(0).start, 0x100u) << c.address;
                EXPECT_EQ(regions.at(0).bytes, QByteArray("WXYZ")) << c.address;
                continue;
            }
            EXPECT_TRUE(lines->isEmpty()) << c.address << ": " << lines->join('|').toStdString();
            EXPECT_EQ(readImage(image, c.at, 16), file) << c.address;
            EXPECT_EQ(readImage(image, 0x100, 4), QByteArray("WXYZ")) << c.address;
        }
    }
}

// Large binary files of a script stay in their files until needed: every
// way of reading and writing around them must give what a loaded image
// gives, and the regions come out joined as ever.
TEST(MemoryImage, ScriptFilesReadInPlaceBehaveAsLoaded)
{
    QTemporaryDir dir;
    const int size = 3 * MemoryImage::kStreamedRead;   // 192 KiB
    QByteArray big(size, '\0');
    for (int i = 0; i < size; ++i)
        big[i] = char(i * 7 + i / 251);
    writeFile(dir.filePath("big.bin"), big);
    writeFile(dir.filePath("small.bin"), "WXYZ");
    const quint32 base = 0x80000000;
    const QByteArray fill(MemoryImage::kStreamedRead, char(0xEE));
    auto load = [&](const QString& script, bool mips = false) {
        writeFile(dir.filePath("s.cmm"), script.toUtf8());
        auto image = std::make_unique<MemoryImage>(Logger(), mips);
        EXPECT_TRUE(image->loadCmm(dir.filePath("s.cmm")));
        return image;
    };
    const QString one = QString("DATA.LOAD.BINARY big.bin %1\n").arg(base);
    bool whole = false;

    // Large reads: whole only inside the file; past either end all fill.
    auto image = load(one);
    EXPECT_EQ(readImage(*image, base - quint32(fill.size()), size + 2 * fill.size(), &whole),
              QByteArray(size + 2 * fill.size(), char(0xEE)));
    EXPECT_FALSE(whole);
    EXPECT_EQ(readImage(*image, base + quint32(size - 8), fill.size(), &whole), fill);
    EXPECT_FALSE(whole);
    EXPECT_EQ(readImage(*image, base + quint32(size - 8), 16, &whole), QByteArray(16, char(0xEE)));
    EXPECT_FALSE(whole);
    EXPECT_EQ(readImage(*image, base, size, &whole), big);
    EXPECT_TRUE(whole);
    EXPECT_EQ(readImage(*image, base + 100, size - 200, &whole), big.mid(100, size - 200));
    EXPECT_TRUE(whole);
    // A small read, then a large one again.
    EXPECT_EQ(readImage(*image, base + 4096, 8, &whole), big.mid(4096, 8));
    EXPECT_EQ(readImage(*image, base, size, &whole), big);
    EXPECT_EQ(regionsText(*image), QString("80000000+%1").arg(size));

    // Writes inside, next to and apart from the file.
    image = load(one);
    image->write(base + 16, "abcd", 4);
    EXPECT_EQ(readImage(*image, base, size, &whole), big.left(16) + "abcd" + big.mid(20));
    image = load(one);
    image->write(base + quint32(size), "tail", 4);
    EXPECT_EQ(regionsText(*image), QString("80000000+%1").arg(size + 4));
    EXPECT_EQ(readImage(*image, base, size + 4, &whole), big + "tail");
    EXPECT_TRUE(whole);
    image = load(one);
    image->write(base - 8, "head", 4);
    EXPECT_EQ(regionsText(*image), QString("7ffffff8+4 80000000+%1").arg(size));

    // Lines that meet or overlap: later lines win, neighbours join.
    image = load(one + QString("DATA.LOAD.BINARY small.bin %1\n").arg(base + 8));
    EXPECT_EQ(readImage(*image, base, size, &whole), big.left(8) + "WXYZ" + big.mid(12));
    image = load(QString("DATA.LOAD.BINARY small.bin %1\n").arg(base + quint32(size)) + one);
    EXPECT_EQ(regionsText(*image), QString("80000000+%1").arg(size + 4));
    image = load(one + QString("DATA.LOAD.BINARY big.bin %1\n").arg(base + quint32(size)));
    EXPECT_EQ(readImage(*image, base, 2 * size, &whole), big + big);
    EXPECT_EQ(regionsText(*image), QString("80000000+%1").arg(2 * size));

    // MIPS views of the same file.
    image = load(QString("DATA.LOAD.BINARY big.bin 0xA0000000\n"), true);
    EXPECT_EQ(readImage(*image, 0x80000000, size, &whole), big);
    EXPECT_TRUE(whole);

    // A file cut short after the script was read: a read past what is left
    // is all fill, a read inside it is served, by large and small reads.
    image = load(one);
    writeFile(dir.filePath("big.bin"), big.left(size / 2));
    EXPECT_EQ(readImage(*image, base, size, &whole), QByteArray(size, char(0xEE)));
    EXPECT_FALSE(whole);
    EXPECT_EQ(readImage(*image, base, size / 2, &whole), big.left(size / 2));
    EXPECT_TRUE(whole);
    EXPECT_EQ(readImage(*image, base + quint32(size / 2) - 4, 8, &whole), QByteArray(8, char(0xEE)));
    EXPECT_FALSE(whole);
    EXPECT_EQ(readImage(*image, base + 4, 8, &whole), big.mid(4, 8));
}

int openDescriptors()
{
    return QDir("/proc/self/fd").entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System).size();
}

// A region file that stays in its file holds no descriptor: a crash of
// more region files than the process may open loads and reads whole, each
// file from the file the script loaded.
TEST(MemoryImage, ScriptFilesHoldNoDescriptor)
{
    QTemporaryDir dir;
    const int n = 300;
    QByteArray script;
    auto content = [](int i) { return counting(MemoryImage::kStreamedRead, i); };
    for (int i = 0; i < n; ++i) {
        writeFile(dir.filePath(QString("r%1.bin").arg(i)), content(i));
        script += QString("DATA.LOAD.BINARY r%1.bin 0x%2 /NOCLEAR\n").arg(i).arg(0x10000000 + 0x20000 * i, 0, 16).toUtf8();
    }
    writeFile(dir.filePath("s.cmm"), script);
    const int before = openDescriptors();
    std::shared_ptr<QStringList> lines;
    MemoryImage image(capturingLogger(lines, LogWarning), false);
    ASSERT_TRUE(image.loadCmm(dir.filePath("s.cmm")));
    EXPECT_EQ(openDescriptors(), before);
    // Large reads from the files, then small ones that load them.
    for (int length : {MemoryImage::kStreamedRead, 16}) {
        for (int i = 0; i < n; i += 37) {
            bool whole = false;
            EXPECT_EQ(readImage(image, quint32(0x10000000 + 0x20000 * i), length, &whole), content(i).left(length))
                << i << " " << length;
            EXPECT_TRUE(whole);
        }
        EXPECT_EQ(openDescriptors(), before);
    }
    EXPECT_TRUE(lines->isEmpty()) << lines->join('\n').toStdString();
}

// A file left in its file is read only while it is the one the script
// loaded (device and inode): one put in its place, or gone, leaves the
// region out with a warning, and reads there give the fill byte; bytes
// changed in the same file are read as they are now.
TEST(MemoryImage, ScriptFilesAreReadOnlyWhileTheSame)
{
    QTemporaryDir dir;
    const int size = 2 * MemoryImage::kStreamedRead;
    const QByteArray old = counting(size, 3);
    const QString file = dir.filePath("big.bin");
    const quint32 base = 0x80000000;
    const QByteArray fill(size, char(MemoryImage::kFill));
    writeFile(dir.filePath("s.cmm"), QString("DATA.LOAD.BINARY big.bin 0x%1\n").arg(base, 0, 16).toUtf8());
    const QString replaced = file + " is no longer the file the script loaded at 0x80000000: its region reads as 0xee";
    const QString gone = "failed to open " + file + " for read: no such file or directory: its region at 0x80000000 "
                         "reads as 0xee";
    struct Case {
        const char* what;
        std::function<void()> change;
        QByteArray now;        // what a read of the region gives then
        QString warning;       // once, at the first read
    };
    const QByteArray edited = QByteArray("edit") + old.mid(4);
    const Case cases[] = {
        {"unchanged", [] {}, old, QString()},
        {"a new file renamed over it", [&] {
             writeFile(file + ".new", counting(size, 9));
             ASSERT_TRUE(::rename(QFile::encodeName(file + ".new"), QFile::encodeName(file)) == 0);
         }, fill, replaced},
        {"removed", [&] { ASSERT_TRUE(QFile::remove(file)); }, fill, gone},
        {"edited in place", [&] {
             QFile f(file);
             ASSERT_TRUE(f.open(QIODevice::ReadWrite));
             f.write("edit");
         }, edited, QString()},
    };
    for (const Case& c : cases) {
        for (int length : {size, 16}) {
            writeFile(file, old);
            std::shared_ptr<QStringList> lines;
            MemoryImage image(capturingLogger(lines, LogWarning), false);
            ASSERT_TRUE(image.loadCmm(dir.filePath("s.cmm")));
            c.change();
            bool whole = false;
            EXPECT_EQ(readImage(image, base, length, &whole), c.now.left(length)) << c.what << " " << length;
            EXPECT_EQ(whole, c.warning.isEmpty()) << c.what;
            // Said once: the region is gone for the rest of the run.
            EXPECT_EQ(readImage(image, base, length), c.now.left(length)) << c.what << " " << length;
            EXPECT_EQ(*lines, c.warning.isEmpty() ? QStringList() : QStringList(c.warning)) << c.what << " " << length;
        }
    }
}

// A load file that does not open is left out with its name and cause; the
// lines around it still load.
TEST(MemoryImage, LoadFilesThatDoNotOpenAreNamedWithTheirCause)
{
    QTemporaryDir dir;
    writeFile(dir.filePath("a.bin"), "AAAA");
    writeFile(dir.filePath("near.bin"), "NNNN");
    ASSERT_TRUE(QDir(dir.path()).mkdir("folder.bin"));
    const QString script = dir.filePath("s.cmm");
    writeFile(script, "DATA.LOAD.BINARY a.bin 0x100 /NOCLEAR\n"
                      "DATA.LOAD.BINARY missing.bin 0x200 /NOCLEAR\n"
                      "DATA.LOAD.BINARY folder.bin 0x300 /NOCLEAR\n"
                      // Touching a.bin: loaded rather than left in its file.
                      "DATA.LOAD.BINARY near.bin 0x104 /NOCLEAR\n"
                      "DATA.LOAD.BINARY nearmissing.bin 0x108 /NOCLEAR\n");
    std::shared_ptr<QStringList> lines;
    MemoryImage image(capturingLogger(lines, LogWarning), false);
    ASSERT_TRUE(image.loadCmm(script));
    const QString failed = script + ":%1: failed to open " + dir.filePath("%2") + " for read: %3; %2 not loaded";
    EXPECT_EQ(*lines, QStringList({failed.arg(2).arg("missing.bin", "no such file or directory"),
                                   failed.arg(3).arg("folder.bin", "is a directory"),
                                   failed.arg(5).arg("nearmissing.bin", "no such file or directory")}));
    EXPECT_EQ(regionsText(image), QString("100+8"));
    EXPECT_EQ(readImage(image, 0x100, 8), QByteArray("AAAANNNN"));
}

// A load file that is no regular file is left out, said with what it is,
// without reading it: a device would give bytes to the stream bound.
TEST(MemoryImage, LoadFilesThatAreNoRegularFileAreNamedAndNotRead)
{
    QTemporaryDir dir;
    writeFile(dir.filePath("a.bin"), "AAAA");
    ASSERT_EQ(::symlink("/dev/zero", QFile::encodeName(dir.filePath("zero.bin")).constData()), 0);
    const int server = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(server, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray socketPath = QFile::encodeName(dir.filePath("s.bin"));
    ASSERT_LT(size_t(socketPath.size()), sizeof address.sun_path);
    memcpy(address.sun_path, socketPath.constData(), size_t(socketPath.size()));
    ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const QString script = dir.filePath("s.cmm");
    writeFile(script, "DATA.LOAD.BINARY zero.bin 0x200 /NOCLEAR\n"
                      "DATA.LOAD.BINARY a.bin 0x100 /NOCLEAR\n"
                      "DATA.LOAD.BINARY s.bin 0x300 /NOCLEAR\n"
                      "DATA.LOAD.ELF /dev/zero\n");
    std::shared_ptr<QStringList> lines;
    MemoryImage image(capturingLogger(lines, LogWarning), false);
    ASSERT_TRUE(image.loadCmm(script));
    ::close(server);
    const QString skipped = script + ":%1: %2 is %3, not a regular file; %4 not loaded";
    EXPECT_EQ(*lines, QStringList({skipped.arg(1).arg(dir.filePath("zero.bin"), "a character device", "zero.bin"),
                                   skipped.arg(3).arg(dir.filePath("s.bin"), "a socket", "s.bin"),
                                   skipped.arg(4).arg("/dev/zero", "a character device", "/dev/zero")}));
    EXPECT_EQ(regionsText(image), QString("100+4"));
}

// A region file cut short since the script loaded it is said once; what is
// left is read as it is, the rest reads as the fill byte.
TEST(MemoryImage, ScriptFilesCutShortAreSaid)
{
    QTemporaryDir dir;
    const int size = 3 * MemoryImage::kStreamedRead;
    const QByteArray old = counting(size, 5);
    const QString file = dir.filePath("big.bin");
    const quint32 base = 0x80000000;
    writeFile(dir.filePath("s.cmm"), QString("DATA.LOAD.BINARY big.bin 0x%1\n").arg(base, 0, 16).toUtf8());
    const QString said = file + QString(" is shorter than when the script loaded it at 0x80000000 (%1 of %2 bytes): "
                                        "its region past 0x%3 reads as 0xee")
                                    .arg(size / 2).arg(size).arg(base + size / 2, 8, 16, QChar('0'));
    // The first read a large one (from the file) or a small one (loading it).
    for (int first : {size, 16}) {
        writeFile(file, old);
        std::shared_ptr<QStringList> lines;
        MemoryImage image(capturingLogger(lines, LogWarning), false);
        ASSERT_TRUE(image.loadCmm(dir.filePath("s.cmm")));
        ASSERT_EQ(::truncate(QFile::encodeName(file).constData(), size / 2), 0);
        bool whole = true;
        const QByteArray got = readImage(image, base, first, &whole);
        EXPECT_EQ(got, first == size ? QByteArray(size, char(MemoryImage::kFill)) : old.left(16)) << first;
        EXPECT_EQ(whole, first != size) << first;
        EXPECT_EQ(readImage(image, base, size), QByteArray(size, char(MemoryImage::kFill))) << first;
        EXPECT_EQ(readImage(image, base + 8, size / 2 - 8, &whole), old.mid(8, size / 2 - 8)) << first;
        EXPECT_TRUE(whole) << first;
        EXPECT_EQ(*lines, QStringList(said)) << first;
    }
}

TEST(SimulateChannel, ServesTheImage)
{
    QTemporaryDir dir;
    writeFile(dir.filePath("80000000.bin"), counting(16, 0x30));
    writeFile(dir.filePath("s.cmm"), "DATA.LOAD.BINARY 80000000.bin 0x80000000 /NOCLEAR\n");
    QSharedPointer<DeviceChannel> channel(new SimulateChannel(Logger(), false));
    auto* sim = static_cast<SimulateChannel*>(channel.data());
    ASSERT_TRUE(sim->memoryImage().loadCmm(dir.filePath("s.cmm")));
    ChannelConnection connection(Logger(), channel);

    quint32 v = 0;
    EXPECT_EQ(connection.read32(0x80000004, &v), 0);
    EXPECT_EQ(v, 0x37363534u);
    QByteArray block;
    EXPECT_EQ(connection.readBlock(0x80000008, &block, 8), 0);
    EXPECT_EQ(block, QByteArray::fromHex("38393a3b3c3d3e3f"));
    // Past the region's end: every byte is the fill byte, and so is a word
    // or half-word across it.
    EXPECT_EQ(connection.readBlock(0x8000000C, &block, 8), 0);
    EXPECT_EQ(block, QByteArray::fromHex("eeeeeeeeeeeeeeee"));
    EXPECT_EQ(sim->read32(0x8000000E, &v), 0);
    EXPECT_EQ(v, 0xEEEEEEEEu);
    EXPECT_EQ(connection.read32(0x90000000, &v), 0);
    EXPECT_EQ(v, 0xEEEEEEEEu);
    quint16 h = 0;
    EXPECT_EQ(connection.read16(0x90000000, &h), 0);
    EXPECT_EQ(h, 0xEEEE);

    // Writes make regions and last for the channel's life.
    EXPECT_EQ(connection.write32(0x90000000, 0x11223344), 0);
    EXPECT_EQ(connection.read32(0x90000000, &v), 0);
    EXPECT_EQ(v, 0x11223344u);
    EXPECT_EQ(connection.write16(0x80000010, 0xBEEF), 0);
    EXPECT_EQ(connection.write8(0x80000012, 0x55), 0);
    EXPECT_EQ(connection.readBlock(0x8000000E, &block, 5), 0);
    EXPECT_EQ(block, QByteArray::fromHex("3e3fefbe55"));
    // The connection reads the leading bytes singly and the word after them
    // as one: that word runs past the region and is all fill.
    EXPECT_EQ(connection.readBlock(0x8000000E, &block, 6), 0);
    EXPECT_EQ(block, QByteArray::fromHex("3e3feeeeeeee"));
    EXPECT_EQ(sim->writeBlock(0x80000000, "x", 0), 0);
    EXPECT_EQ(sim->writeBlock(0x80000000, nullptr, 4), 0);
    EXPECT_EQ(connection.read8(0x80000000, reinterpret_cast<quint8*>(&h)), 0);
    EXPECT_EQ(quint8(h), 0x30);

    quint8 b = 0;
    QByteArray reply;
    EXPECT_EQ(channel->readi8(3, &b), ChannelError::Unsupported);
    EXPECT_EQ(channel->writei8(3, 0x80), ChannelError::Unsupported);
    EXPECT_EQ(channel->sendPacket("x"), ChannelError::Unsupported);
    EXPECT_EQ(channel->sendPacketWithAck("x", &reply, 10), ChannelError::Unsupported);
    EXPECT_EQ(channel->executeCmd("x"), ChannelError::Unsupported);
    EXPECT_EQ(connection.ping(), ChannelError::Unsupported);
    EXPECT_EQ(connection.mkdir("/a"), ChannelError::Unsupported);
}
