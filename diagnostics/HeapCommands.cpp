/*
 * Runs the heapreport command: it reads a heap type, an output file and one or more ELF files,
 * opens the target connection, and hands the work to the report class that the type selects. The
 * 6120CP type gets its own byte-pool and block-pool report, and every other known type uses the
 * gOsiHeaps walk. An unknown type name or a missing connection returns -1 before any file is
 * written.
 */
#include "HeapCommands.h"

#include "HeapReport2.h"
#include "HeapReport6120CP.h"
#include "RemoteCommand.h"

#include <memory>

int cmdHeapreport(const QStringList& args)
{
    RemoteCommand cmd(args, "heapreport", "Heap analysis report", RemoteCommand::OfflineLinks);
    QCommandLineOption type("type", "heap report type", "type", QString());
    cmd.addOption(type);
    cmd.addPositional("output", "output file name");
    cmd.addListAnswer(type, "supported types:", heapTypeNames());
    cmd.addPositional("elf", "elf file name", "elf...");
    cmd.parse(Command::AtLeast);

    QSharedPointer<BaseConnection> connection = cmd.connection();
    if (!connection)
        return -1;
    const int heapType = heapTypeFromName(cmd.value(type));
    if (heapType < 0) {
        cmd.logger().error("invalid heap type");
        return -1;
    }
    std::unique_ptr<HeapReport> report;
    if (heapType == Heap6120CP)
        report.reset(new HeapReport6120CP(cmd.logger(), connection));
    else
        report.reset(new HeapReport2(cmd.logger(), connection));
    const QStringList positionals = cmd.positionals();
    // The first positional is the output file, and every positional after it is an ELF file.
    const bool ok = report->report(positionals.mid(1), positionals.at(0));
    return cmd.finish(ok, "failed to dump heap report");
}
