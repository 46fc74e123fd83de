#pragma once

#include "BaseConnection.h"
#include "ElfUtils.h"
#include "Logger.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QSharedPointer>

// One FreeRTOS task as a debugger thread.
struct GdbThread
{
    int id = 0;              // task number (TCB word at offset 68)
    quint32 tcb = 0;         // address of the task control block
    quint32 topOfStack = 0;  // TCB word at offset 0
    QByteArray extraInfo;    // "name,kind,priority"
    QByteArray registers;    // in the layout of the mode
};

// The target side of the GDB server: the register block of the chosen mode
// (a crash snapshot, a core's register save area from a blue-screen dump
// profile, zeros, or a test pattern) and, for the crash modes, the FreeRTOS
// tasks with their stacked registers. Memory goes straight to `connection`.
// Lives on the server's worker thread.
class GdbServerBackend : public QObject
{
    Q_OBJECT
public:
    GdbServerBackend(const Logger& logger, const QSharedPointer<BaseConnection>& connection,
                     const QSharedPointer<ElfUtils>& elf, QObject* parent);

    // Builds `registers` (and for modes 1 and 5 the threads) for `mode`.
    bool loadRegisters();
    // `registers` becomes the block of the thread with this id.
    bool selectThread(int id);
    QByteArray threadInfo(int id) const;
    // The target description of `mode`, empty where the debugger's own
    // layout already matches the block (MIPS).
    const QByteArray& targetDescription() const;

    Logger logger;
    uint mode = 0;
    QSharedPointer<BaseConnection> connection;
    QSharedPointer<ElfUtils> elf;
    QByteArray registers;
    QList<GdbThread> threads;
    int currentThreadId = -1;
    int threadCursor = 0;
    bool noThreads = false;

    // Register block sizes.
    static const int kArmVfpSize = 328;
    static const int kArmBasicSize = 104;
    static const int kM33Size = 200;
    static const int kMipsSize = 152;

private:
    bool loadA5CrashRegisters();
    bool loadProfileCpRegisters();
    bool loadM33CrashRegisters();
    bool loadSyntheticRegisters();
    bool loadXcpuRegisters(const QString& profile);
    bool loadBcpuRegisters(const QString& profile);
    bool loadXcpuRomRegisters(const QString& profile);
    bool loadFreeRtosThreads();
    bool walkTaskList(quint32 list, QList<quint32>* tcbs);
    bool readTasks(const QList<quint32>& tcbs, const char* kind);
    bool readA5ThreadFrame(quint32 topOfStack, QByteArray* block);
    bool readM33ThreadFrame(quint32 topOfStack, QByteArray* block);

    // The crash frame of `size` bytes just below __blue_screen_end.
    bool readCrashFrame(int size, QByteArray* frame);
    // The save area of `cpuName` in `profile`, `size` bytes.
    bool readSaveArea(const QString& profile, const QString& cpuName, int size, QByteArray* area);
    // After the crash registers: the tasks, each with its stacked frame.
    void loadThreadsAfterCrash(bool (GdbServerBackend::*readFrame)(quint32, QByteArray*));
};

// Target descriptions: each names exactly the registers of one block, in
// its order, so that a debugger reads the block without guessing its layout.
// The Cortex-A5 application core: r0-pc, cpsr, d0-d31 and fpscr (328 bytes).
const QByteArray& gdbArmVfpTargetDescription();
// The Cortex-A5 communication core: r0-pc, nine unused words, cpsr (104 bytes).
const QByteArray& gdbArmBasicTargetDescription();
// The Cortex-M33: r0-pc, xpsr, s0-s31 as d0-d15, fpscr (200 bytes).
const QByteArray& gdbM33TargetDescription();
