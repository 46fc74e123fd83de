/*
 * Command-line entry points for nv.bin images and nv projects. Each command declares its options
 * and positionals on a Command, parses them, and then works through NvBinImage, NvProject or
 * migrateDeltaNv. It returns 0 on success and a nonzero value otherwise, either through cmd.finish
 * or as -1. The commands that write several files collect them in one OutputFileSet and commit it
 * only after every output has been produced.
 */
#include "NvCommands.h"

#include "Command.h"
#include "FileIo.h"
#include "Format.h"
#include "NvBinImage.h"
#include "NvProject.h"

#include <QSet>

int cmdNvlist(const QStringList& args)
{
    Command cmd(args, "nvlist", "list nv in nv.bin");
    cmd.addPositional("nvbin", "input nv.bin");
    cmd.parse();

    NvBinImage image(cmd.logger());
    if (!image.load(cmd.positional(0)))
        return cmd.finish(false, LogError, "failed to load nv.bin");
    // itemIds lists every item in image order, repeated ids included, while itemData answers the
    // first item of an id. A repeated id therefore prints the first item's size on each of its
    // lines.
    for (int id : image.itemIds())
        cmd.logger().info("0x%x: %d", id, image.itemData(id).size());
    return 0;
}

int cmdNvdelta(const QStringList& args)
{
    Command cmd(args, "nvdelta", "apply delta_nv.bin to nv.bin");
    cmd.addPositional("nvbin", "input nv.bin");
    cmd.addPositional("deltanv", "input delta_nv.bin");
    cmd.addPositional("output", "output nv.bin");
    cmd.parse();

    NvBinImage image(cmd.logger());
    // load has already logged the path and the reason; finish adds the summary line.
    if (!image.load(cmd.positional(0)))
        return cmd.finish(false, LogError, "failed to load nv.bin");
    if (!image.applyDeltaFile(cmd.positional(1)))
        return cmd.finish(false, LogError, "failed to apply deltanv");
    // The image is written only after every delta entry applied. An earlier failure returns before
    // the output is touched.
    return cmd.finish(writeWholeFile(cmd.logger(), cmd.positional(2), image.image()), LogError,
                      "failed to store nv.bin");
}

int cmdNvextract(const QStringList& args)
{
    Command cmd(args, "nvextract", "extract nv data from nv.bin");
    const QCommandLineOption all(QStringList{"a", "all"}, "extract all nvid");
    // --id may be given many times; values() returns all of them in order.
    const QCommandLineOption idOption("id", "nvid to be extracted", "id", QString());
    cmd.addOption(all);
    cmd.addOption(idOption);
    cmd.addPositional("nvbin", "input nv.bin");
    cmd.parse();

    NvBinImage image(cmd.logger());
    if (!image.load(cmd.positional(0)))
        return cmd.finish(false, LogError, "failed to load nv.bin");

    const Logger& log = cmd.logger();
    QList<quint32> ids;
    if (cmd.isSet(all)) {
        for (int id : image.itemIds())
            ids.append(quint32(id));
    } else {
        // Every id is checked before a file is written: a mistyped or absent
        // one would leave a file of some other item, or an empty one.
        bool good = true;
        QSet<quint32> absent;
        for (const QString& value : cmd.parser().values(idOption)) {
            quint32 id = 0;
            // Values outside 0..0xFFFF are refused. The loop goes on after a bad value, so every
            // bad one is reported in the same run.
            if (!readNumberText(log, "--id", value, id, 0, 0xFFFF)) {
                good = false;
            } else if (!image.hasItem(int(id))) {
                // The absent set keeps a missing id that was given twice from being reported
                // twice.
                if (!absent.contains(id))
                    log.error("no nv item 0x%x in %s", id, cmd.positional(0).toUtf8().constData());
                absent.insert(id);
                good = false;
            }
            // The list is used only when every value was good, because any bad one returns before
            // the files are written.
            ids.append(id);
        }
        if (!good)
            return -1;
    }
    // The item files go in place together; an id given twice (or repeated
    // in the image) writes its file again.
    OutputFileSet files(log);
    for (quint32 id : ids) {
        // Names use lowercase hex without padding, so id 0x1a goes to nv_1a.bin.
        const QString name = formatString("nv_%x.bin", id);
        files.writeAgain(name);
        if (!files.add(name, image.itemData(int(id))))
            return -1;
    }
    return files.commit() ? 0 : -1;
}

int cmdNvprjdump(const QStringList& args)
{
    Command cmd(args, "nvprjdump", "dump nv prj into various format",
                "\nWhen --out-bin is specified, it will output binary nv.bin. When --out-nv\n"
                "is specified, it will output text format value.nv. The format is the same\n"
                "as delta nv. When --out-prj is specified, it will output nv.prj and\n"
                "module.nvm.\n"
                "\n"
                "The inputs can be:\n"
                "*.prj: nv project file. When multiple nv projects are specified, the\n"
                "       projects will be merged.\n"
                "*.nv: text format nv values. It will overwrite values in prj file.\n"
                "*.bin: binary nv. It will overwrite values in prj file.\n");
    const QCommandLineOption outBin("out-bin", "output nv bin file", "outbin");
    const QCommandLineOption outNv("out-nv", "output nv values to file", "outnv");
    const QCommandLineOption outPrj("out-prj", "output nv prj file", "outprj");
    cmd.addOption(outBin);
    cmd.addOption(outNv);
    cmd.addOption(outPrj);
    cmd.addPositional("input", "input prj/nv/bin files", "[input...]");
    cmd.parse(Command::AtLeast);

    // The projects are read before anything is said (see NvProjectFile).
    QList<NvProjectFile> projects;
    // Only the .prj inputs are read here, in command-line order.
    for (const QString& input : cmd.positionals())
        if (input.endsWith(".prj"))
            projects.append(readNvProjectFile(input));
    // The model's own messages say what went wrong.
    NvProject project(cmd.logger());
    // nextProject follows the .prj inputs in the same order as the list built above, because both
    // loops test the same suffix over the same positionals.
    int nextProject = 0;
    // Inputs apply in command-line order, so a later .nv or .bin overwrites values set before it.
    // A value file given before the project that holds its items fails, because its paths or ids
    // name no item yet.
    for (const QString& input : cmd.positionals()) {
        bool ok;
        if (input.endsWith(".prj")) {
            ok = project.load(projects.at(nextProject++));
        } else if (input.endsWith(".nv")) {
            ok = project.applyNvValues(input);
        } else if (input.endsWith(".bin")) {
            ok = project.applyNvBin(input);
        } else {
            cmd.logger().error("invalid input %s, a name ending in .prj (a project), .nv (values) or .bin (an "
                               "nv.bin) expected",
                               input.toUtf8().constData());
            cmd.logger().error("invalid input %s", input.toUtf8().constData());
            return -1;
        }
        if (!ok)
            return -1;
    }
    // The inputs were read and checked; a run that asked for nothing more
    // would otherwise look like one that wrote what was wanted.
    if (!cmd.isSet(outBin) && !cmd.isSet(outNv) && !cmd.isSet(outPrj))
        cmd.logger().warning("nothing written: no --out-bin, --out-nv or --out-prj given");
    // Every output asked for goes in place with the others, or none does.
    OutputFileSet files(cmd.logger());
    // Each save only adds its output to files; nothing is put in place until the commit below.
    if (cmd.isSet(outBin) && !project.saveNvBin(cmd.value(outBin), &files))
        return -1;
    if (cmd.isSet(outNv) && !project.dumpNvValues(cmd.value(outNv), &files))
        return -1;
    if (cmd.isSet(outPrj) && !project.save(cmd.value(outPrj), &files))
        return -1;
    return files.commit() ? 0 : -1;
}

int cmdNvprjdiff(const QStringList& args)
{
    Command cmd(args, "nvprjdiff", "compare two nv prj files",
                "\nCompare two nv prj file, and output the differences. The output format\n"
                "is compatible with delta nv format. When --diff-only is specified,\n"
                "items not exists in the other will be ignored\n"
                "\n"
                "It will output 2 files: old.nv and new.nv. In old.nv, the value is the\n"
                "value in old nv prj. If the item exists in new nv prj also, the value\n"
                "in new nv prj will be appended to the end, in comment format.");
    const QCommandLineOption diffOnly(QStringList{"n", "diff-only"}, "difference only");
    cmd.addOption(diffOnly);
    cmd.addPositional("old", "old nv prj file");
    cmd.addPositional("new", "new nv prj file");
    cmd.parse();

    // Both projects are read before anything is said (see NvProjectFile).
    const NvProjectFile oldFile = readNvProjectFile(cmd.positional(0));
    const NvProjectFile newFile = readNvProjectFile(cmd.positional(1));
    NvProject oldProject(cmd.logger());
    if (!oldProject.load(oldFile))
        return -1;
    NvProject newProject(cmd.logger());
    if (!newProject.load(newFile))
        return -1;
    // The two files go in place together.
    const bool only = cmd.isSet(diffOnly);
    OutputFileSet files(cmd.logger());
    // Each project writes its diff against the other. old.nv holds the old values with the new
    // ones as comments, and new.nv holds the reverse.
    if (!oldProject.writeDiff(newProject, "old.nv", only, &files))
        return -1;
    if (!newProject.writeDiff(oldProject, "new.nv", only, &files))
        return -1;
    return files.commit() ? 0 : -1;
}

int cmdDeltanvmig(const QStringList& args)
{
    Command cmd(args, "deltanvmig", "delta nv migration",
                "\nWhen nv project is changed by versions, delta nv can't be applied to\n"
                "different version directly. This can migrate delta nv by a name map.\n"
                "\n"
                "The name mapping file is a csv file. The first column is the original\n"
                "name, and the second column is the new name. When --reverse is\n"
                "specified, the reverse mapping will be used.");
    const QCommandLineOption reverse(QStringList{"r", "reverse"}, "reverse migration");
    cmd.addOption(reverse);
    cmd.addPositional("config", "name mapping csv configuration file");
    cmd.addPositional("input", "input delta nv file");
    cmd.addPositional("output", "output delta nv file");
    cmd.parse();

    // migrateDeltaNv sets count to the number it reports as migrated.
    int count = 0;
    if (!migrateDeltaNv(cmd.logger(), cmd.positional(0), cmd.positional(1), cmd.positional(2), count,
                        cmd.isSet(reverse)))
        return -1;
    cmd.logger().info("migration count %d", count);
    return 0;
}
