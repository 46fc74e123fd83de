#pragma once

#include "BaseConnection.h"
#include "Format.h"
#include "Logger.h"

#include <QSharedPointer>
#include <QString>
#include <QStringList>

class ElfFileSet;
class QTextStream;

// Firmware families of heapreport, by value: 0 "6120AP", 1 "6120CP",
// 2 "7120", 3 "5190", 4 "5140".
extern const EnumNameTable heapTypeTable;

enum HeapType { Heap6120AP = 0, Heap6120CP = 1, Heap7120 = 2, Heap5190 = 3, Heap5140 = 4 };

// Value of the first type (ascending) whose name equals `name` exactly, or -1.
int heapTypeFromName(const QString& name);
QStringList heapTypeNames();

// A heap analysis: reads the heap's own structures out of target memory at
// the symbols of the firmware ELF files and writes a text report.
class HeapReport
{
public:
    HeapReport(const Logger& logger, const QSharedPointer<BaseConnection>& connection);
    virtual ~HeapReport();
    HeapReport(const HeapReport&) = delete;
    HeapReport& operator=(const HeapReport&) = delete;

    // Loads the ELF files and writes the report. A report that fails part
    // way keeps what it wrote so far: the heaps before the fault are still
    // worth reading.
    bool report(const QStringList& elfFnames, const QString& fname);
    virtual bool report(QTextStream& out) = 0;

    // A heap walk holds every block it found until the heap is listed: it
    // stops after this many, so that a corrupt heap cannot exhaust the
    // host, and the report says so. (Pool walks list as they go and need
    // no limit.)
    static constexpr int kMaxBlocks = 0x400000;
    int maxBlocks = kMaxBlocks;

protected:
    // Asked of the ELF files in load order until one knows the name.
    bool findSymbol(const QString& name, uint& address) const;
    bool findSymbol(const QString& name, uint& address, uint& size) const;

    Logger logger;
    QSharedPointer<BaseConnection> connection;
    ElfFileSet* elfFiles = nullptr;
};
