#pragma once

#include "LogCapture.h"
#include "Logger.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QList>
#include <QPair>
#include <QString>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <ostream>

// Readable failure output for the Qt texts the tests compare.
inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }
inline void PrintTo(const QByteArray& bytes, std::ostream* os) { *os << '"' << bytes.toStdString() << '"'; }

// Little helpers that build nv.bin, delta and module text fixtures straight
// from the file layouts, without going through the code under test.
namespace nvtest {

inline void putU16(QByteArray& out, quint32 v)
{
    out.append(char(v & 0xFF));
    out.append(char((v >> 8) & 0xFF));
}

inline void putU32(QByteArray& out, quint32 v)
{
    putU16(out, v & 0xFFFF);
    putU16(out, v >> 16);
}

using Item = QPair<int, QByteArray>;

// Time stamp, items padded to 4 bytes, optionally the 8-byte 0xFF trailer.
inline QByteArray nvBin(const QList<Item>& items, bool trailer = true)
{
    QByteArray out;
    putU32(out, 0x5F000000);
    for (const Item& item : items) {
        putU16(out, quint32(item.first));
        putU16(out, quint32(item.second.size()));
        out.append(item.second);
        while (out.size() % 4)
            out.append('\0');
    }
    if (trailer)
        out.append(QByteArray(8, char(0xFF)));
    return out;
}

struct DeltaEntry {
    int nvid;
    int offset;
    QByteArray bytes;
};

// One section: 22 opaque head bytes, the u32 size, entries, 2 trailing bytes.
// `rawTail` goes after the entries, inside the entry area.
inline QByteArray deltaSection(const QList<DeltaEntry>& entries, const QByteArray& rawTail = QByteArray())
{
    QByteArray body;
    for (const DeltaEntry& e : entries) {
        putU16(body, quint32(e.nvid));
        putU16(body, quint32(e.offset));
        putU16(body, quint32(e.bytes.size()));
        body.append(e.bytes);
    }
    body.append(rawTail);
    QByteArray out(22, char(0xA5));
    putU32(out, quint32(28 + body.size()));
    out.append(body);
    out.append("\x5A\x5A", 2);
    return out;
}

inline QByteArray moduleHeader(const QByteArray& name, int version = 1)
{
    return "# Dravensoft Quortane NV Module File, Format Version " + QByteArray(version == 2 ? "2.0" : "1.0") +
           "\n  MODULE = " + name + "\n";
}

// One item block with the usual keys; `extra` lines go before END_ITEM.
inline QByteArray block(const QByteArray& name, const QByteArray& type, int index, int parent,
                        const QByteArray& content = QByteArray(), quint32 id = 0,
                        const QByteArray& extra = QByteArray())
{
    QByteArray out = "  BEGIN_ITEM\n    ITEM_NAME = " + name + "\n    ITEM_ID = " + QByteArray::number(id) +
                     "\n    ITEM_TYPE = " + type + "\n";
    if (!content.isEmpty())
        out += "    ITEM_CONTENT = " + content + "\n";
    out += "    ITEM_INDEX = " + QByteArray::number(index) + "\n    ITEM_PARENT = " + QByteArray::number(parent) +
           "\n" + extra + "  END_ITEM\n";
    return out;
}

inline QByteArray projectText(const QList<QByteArray>& modules, int version = 1,
                              const QByteArray& extra = QByteArray())
{
    QByteArray out = "# Dravensoft Quortane Project File, Format Version " +
                     QByteArray(version == 2 ? "2.0" : "1.0") + "\nPROJECT = demo\nALIGNMENT = 4\n" + extra;
    for (const QByteArray& m : modules)
        out += "MODULE = " + m + "\n";
    return out;
}

class TempFiles
{
public:
    QString path(const QString& name) const { return QDir(dir.path()).filePath(name); }
    QString write(const QString& name, const QByteArray& data) const
    {
        QFile f(path(name));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly)) << name.toStdString();
        f.write(data);
        return path(name);
    }
    QByteArray read(const QString& name) const
    {
        QFile f(path(name));
        if (!f.open(QIODevice::ReadOnly))
            return QByteArray("<missing>");
        return f.readAll();
    }
    bool exists(const QString& name) const { return QFile::exists(path(name)); }

    QTemporaryDir dir;
};

} // namespace nvtest
