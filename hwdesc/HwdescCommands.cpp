#include "HwdescCommands.h"

#include "Command.h"
#include "DevDescModel.h"
#include "FileIo.h"

#include <QTextStream>

namespace {

struct GeneratorOptions {
    QCommandLineOption dump{"dump", "dump loaded XML, for debug", "dump", QString()};
    QCommandLineOption tweak{"tweak", "json file for XML tweak", "json", QString()};
};

// Loads the XML and applies the tweak; false after the command's message.
bool loadModel(Command& cmd, const GeneratorOptions& options, DevDescModel& model)
{
    if (!model.loadXml(cmd.positional(0))) {
        cmd.finish(false, "failed to load hardware xml");
        return false;
    }
    if (cmd.isSet(options.tweak) && !model.applyTweak(cmd.value(options.tweak))) {
        cmd.finish(false, "failed to set xml tweak");
        return false;
    }
    return true;
}

// A debugging aid: a dump that can't be opened or written is left out of
// the command's outputs silently, unless the system's resources failed
// (no space, no descriptor, an I/O error): that fails the command, as it
// would fail the headers. One whose variables the script engine could not
// give fails the command, and leaves no dump.
bool writeDump(const Logger& log, const DevDescModel& model, const QString& path, OutputFileSet& files)
{
    OutputFile& file = files.output(path, OutputFileSet::Kind::Named);
    const auto skip = [&](const char* what) {
        if (isResourceError(file.error())) {
            log.error(what, path.toUtf8().constData(), errorCause(file.error()).constData());
            return false;
        }
        files.leaveOut(file);
        return true;
    };
    if (!file.open())
        return skip("failed to open %s for write%s");
    {
        // Flushed into the file when it goes.
        QTextStream out(file.device());
        if (!model.dumpModel(out))
            return false;
    }
    return file.finishWriting() || skip("failed to write %s%s");
}

} // namespace

int cmdHwcgen(const QStringList& args)
{
    Command cmd(args, "hwcgen", "Generate C header from hardware xml");
    const GeneratorOptions options;
    cmd.addOption(options.dump);
    cmd.addOption(options.tweak);
    cmd.addPositional("xml", "hardware XML file");
    cmd.addPositional("outdir", "output directory");
    cmd.parse();

    DevDescModel model(cmd.logger());
    if (!loadModel(cmd, options, model))
        return -1;
    // The dump and the headers go in place together. The headers' folder
    // comes first, so that a dump named inside it has a folder to go to
    // (the headers tell it if it can't be made).
    OutputFileSet files(cmd.logger());
    const QString dumpPath = cmd.value(options.dump);
    files.makePath(cmd.positional(1));
    if (!dumpPath.isEmpty() && !writeDump(cmd.logger(), model, dumpPath, files))
        return cmd.finish(false, "failed to dump hardware xml");
    return cmd.finish(model.generateHeaders(cmd.positional(1), &files) && files.commit(),
                      "failed to generate headers");
}

int cmdHwsvdgen(const QStringList& args)
{
    Command cmd(args, "hwsvdgen", "generate SVD from hardware xml");
    const GeneratorOptions options;
    cmd.addOption(options.dump);
    cmd.addOption(options.tweak);
    cmd.addPositional("xml", "hardware XML file");
    cmd.addPositional("svd", "output SVD file");
    cmd.parse();

    DevDescModel model(cmd.logger());
    if (!loadModel(cmd, options, model))
        return -1;
    return cmd.finish(model.generateSvd(cmd.positional(1)), "failed to generate SVD");
}
