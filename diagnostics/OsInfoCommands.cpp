/*
 * Runs the pmdump, heapinfo and irqinfo commands over a live link. pmdump writes five sections
 * into one report file, and the three timer sections load the ELF for callback names. heapinfo and
 * irqinfo each pass their output name to a dumper that writes its own file. Each command gets its
 * connection before it opens any file.
 */
#include "OsInfoCommands.h"

#include "OsInfoDumpers.h"
#include "RemoteCommand.h"

namespace {

// One timer section of pmdump: the ELF is loaded afresh for each.
template <typename Dumper>
bool dumpTimerSection(const Logger& log, const QSharedPointer<BaseConnection>& connection, const QString& elf,
                      QTextStream& strm)
{
    // A new dumper for each section. If the ELF fails to load, && skips this section's dump, and
    // the next section still runs.
    Dumper dumper(log, connection);
    return dumper.loadElf(elf) && dumper.dump(strm);
}

template <typename Dumper>
bool dumpSection(const Logger& log, const QSharedPointer<BaseConnection>& connection, QTextStream& strm)
{
    // Used by the sections that need no symbols, so no ELF is loaded for them.
    Dumper dumper(log, connection);
    return dumper.dump(strm);
}

using HeapOrIrq = bool (*)(const Logger&, const QSharedPointer<BaseConnection>&, const QString&);

// The shared body of heapinfo and irqinfo: it takes one positional output name, and `dump` opens,
// fills and commits that file itself.
int infoCommand(const QStringList& args, const char* word, const char* title, HeapOrIrq dump)
{
    RemoteCommand cmd(args, word, title, RemoteCommand::OnlineLinks);
    cmd.addPositional("output", "output file name");
    cmd.parse();
    QSharedPointer<BaseConnection> connection = cmd.connection();
    if (!connection)
        return -1;
    return dump(cmd.logger(), connection, cmd.positional(0)) ? 0 : -1;
}

}  // namespace

int cmdPmdump(const QStringList& args)
{
    RemoteCommand cmd(args, "pmdump", "Power management dump", RemoteCommand::OnlineLinks);
    cmd.addPositional("elf", "elf file name");
    cmd.addPositional("output", "output file name");
    cmd.parse();
    QSharedPointer<BaseConnection> connection = cmd.connection();
    if (!connection)
        return -1;
    const Logger& log = cmd.logger();
    const QString elf = cmd.positional(0);
    ReportFile report(log, cmd.positional(1));
    if (!report.open())
        return -1;
    QTextStream& strm = report.stream();

    // Every entry has the same signature so the loop can run them all alike. The two lambdas drop
    // the ELF name, which their dumpers never take.
    struct Section {
        const char* name;
        const char* failure;
        bool (*dump)(const Logger&, const QSharedPointer<BaseConnection>&, const QString&, QTextStream&);
    };
    const Section sections[] = {
        {"timer dump", "failed to dump timer", &dumpTimerSection<TimerListDumper>},
        {"nbtimer dump", "failed to dump nbtimer", &dumpTimerSection<NBTimerListDumper>},
        {"sxtimer dump", "failed to dump sxtimer", &dumpTimerSection<SXTimerListDumper>},
        {"PM source dump", "failed to dump PM source",
         [](const Logger& l, const QSharedPointer<BaseConnection>& c, const QString&, QTextStream& s) {
             return dumpSection<PmSourceListDumper>(l, c, s);
         }},
        {"clock constraint dump", "failed to dump clock constraint",
         [](const Logger& l, const QSharedPointer<BaseConnection>& c, const QString&, QTextStream& s) {
             return dumpSection<ClockConstraintDumper>(l, c, s);
         }},
    };
    // A failed section is reported and the next one still runs; what it
    // wrote before failing stays in the report.
    for (const Section& section : sections) {
        log.info("%s", section.name);
        if (!section.dump(log, connection, elf, strm))
            log.info("%s", section.failure);
    }
    // Only the file's commit decides the exit code. Failed sections are just logged, so pmdump
    // returns 0 whenever the report is written.
    return report.commit() ? 0 : -1;
}

int cmdHeapinfo(const QStringList& args)
{
    return infoCommand(args, "heapinfo", "heap usage info dump", &dumpHeapInfo);
}

int cmdIrqinfo(const QStringList& args)
{
    return infoCommand(args, "irqinfo", "irq info dump", &dumpIrqInfo);
}
