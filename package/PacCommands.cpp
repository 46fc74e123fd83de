#include "PacCommands.h"

#include "Command.h"
#include "Format.h"
#include "PacEditor.h"
#include "PacFile.h"

namespace {

// The --id option of the editing commands: repeatable, required.
QCommandLineOption idOption(const QString& description)
{
    return QCommandLineOption("id", description, "id", QString());
}

// Loads the pac file named by positional `index` ("failed to parse pac file").
// The commands read packages without their contents: the checks still run
// over every byte, and contents are copied from the file when written.
bool loadPac(const Command& cmd, PacFile& pac, int index, bool withContents = false)
{
    if (pac.load(cmd.positional(index), withContents))
        return true;
    cmd.finish(false, LogError, "failed to parse pac file");
    return false;
}

// Whether the package named by positional `index` holds `id`; else says
// which id it lacks, before the command's own message.
bool holdsId(const Command& cmd, const PacEditor& pac, int index, const QString& id)
{
    if (pac.has(id))
        return true;
    cmd.logger().error("no id %s in %s", utf8(id).constData(), utf8(cmd.positional(index)).constData());
    return false;
}

} // namespace

int cmdPacinfo(const QStringList& args)
{
    Command cmd(args, "pacinfo", "show .pac information");
    cmd.addPositional("pac", "input pac file");
    cmd.parse();

    PacFile pac(cmd.logger());
    if (!loadPac(cmd, pac, 0))
        return -1;
    pac.print();
    return 0;
}

int cmdPacdump(const QStringList& args)
{
    Command cmd(args, "pacdump", "Extract .pac to directory");
    cmd.addPositional("pac", "input pac file");
    cmd.addPositional("output", "output directory");
    cmd.parse();

    // One pass over the package: the entries are written as they are
    // checked, and put in place once the whole package passed.
    PacFile pac(cmd.logger());
    switch (pac.loadIntoDirectory(cmd.positional(0), cmd.positional(1))) {
    case PacFile::DumpResult::Done:
        return 0;
    case PacFile::DumpResult::ParseFailed:
        return cmd.finish(false, LogError, "failed to parse pac file");
    case PacFile::DumpResult::Refused:
        return -1;
    case PacFile::DumpResult::DumpFailed:
    case PacFile::DumpResult::Incomplete:
        break;
    }
    return cmd.finish(false, LogError, "failed to dump pac to directory");
}

int cmdPacmerge(const QStringList& args)
{
    Command cmd(args, "pacmerge", "merge image from .pac to another");
    const QCommandLineOption id = idOption("copy <ext_id> before <base_id> in base pac, in format ext_id,base_id");
    cmd.addOption(id, Command::Required);
    cmd.addPositional("base", "base pac file");
    cmd.addPositional("ext", "external pac file");
    cmd.addPositional("output", "output pac file");
    cmd.parse();
    const QStringList ids = cmd.parser().values(id);

    PacFile base(cmd.logger());
    PacFile ext(cmd.logger());
    if (!loadPac(cmd, base, 0) || !loadPac(cmd, ext, 1))
        return -1;
    // Indexed once for all the --id values.
    PacEditor edits(base.entries);
    const PacEditor from(ext.entries);
    for (const QString& value : ids) {
        const QStringList parts = cmd.split(id, value, "ext_id,base_id", 2);
        if (!holdsId(cmd, from, 1, parts.at(0)) || !holdsId(cmd, edits, 0, parts.at(1)) ||
            !edits.copyBefore(from, parts.at(0), parts.at(1)))
            return cmd.finish(false, LogError, "failed to copy image");
    }
    base.entries = edits.entries();
    return cmd.finish(base.save(cmd.positional(2)), LogError, "failed to store pac");
}

int cmdPacsubst(const QStringList& args)
{
    Command cmd(args, "pacsubst", "substitute image from .pac to another");
    const QCommandLineOption id = idOption("substitute id");
    cmd.addOption(id, Command::Required);
    cmd.addPositional("base", "base pac file");
    cmd.addPositional("ext", "external pac file");
    cmd.addPositional("output", "output pac file");
    cmd.parse();
    const QStringList ids = cmd.parser().values(id);

    PacFile base(cmd.logger());
    PacFile ext(cmd.logger());
    if (!loadPac(cmd, base, 0) || !loadPac(cmd, ext, 1))
        return -1;
    PacEditor edits(base.entries);
    const PacEditor from(ext.entries);
    for (const QString& value : ids) {
        if (!holdsId(cmd, from, 1, value) || !holdsId(cmd, edits, 0, value) || !edits.substitute(from, value))
            return cmd.finish(false, LogError, "failed to subst image");
    }
    base.entries = edits.entries();
    return cmd.finish(base.save(cmd.positional(2)), LogError, "failed to store pac");
}

int cmdPacstrip(const QStringList& args)
{
    Command cmd(args, "pacstrip", "strip image from .pac");
    const QCommandLineOption id = idOption("id to be stripped");
    cmd.addOption(id, Command::Required);
    cmd.addPositional("pac", "input pac file");
    cmd.addPositional("output", "output pac file");
    cmd.parse();
    const QStringList ids = cmd.parser().values(id);

    PacFile pac(cmd.logger());
    if (!loadPac(cmd, pac, 0))
        return -1;
    PacEditor edits(pac.entries);
    for (const QString& value : ids) {
        if (!edits.remove(value)) {
            cmd.logger().error("failed to remove id %s", value.toUtf8().constData());
            return -1;
        }
    }
    pac.entries = edits.entries();
    return cmd.finish(pac.save(cmd.positional(1)), LogError, "failed to store pac");
}
