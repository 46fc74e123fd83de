/*
 * Implements the expgen command. It declares the platform, export and stub options and the list
 * positional, then parses the arguments into an ExpGenOptions. Each value is checked, with a
 * refusal message for each problem, before the options go to generateCoreExport. Its boolean
 * result becomes the exit status.
 */
#include "ExpGenCommand.h"

#include "Command.h"
#include "ExpGen.h"

int cmdExpgen(const QStringList& args)
{
    Command cmd(args, "expgen", "Generate export and stub",
                "\nExport list file format:\n"
                "* Version is specified as: @1.1\n"
                "* Lines before version will be ignored\n"
                "* Each API in one line\n"
                "* Comment with #\n"
                "* Empty lines are ignored\n\n"
                "It will generate 2 files (names set by --export and --stub):\n"
                "* core_export.o    it should be linked into core\n"
                "* core_stub.o      it should be linked into app\n\n"
                "When calling this, make sure the corresponding compiler is located\n"
                "in PATH: mips-qvm-elf-gcc for 5190/5130/5140, arm-none-eabi-gcc for\n"
                "the others.\n\n"
                "It is incompatible with version v1.0-37 and before.");
    // The empty default makes a missing --platform read as an empty word, which the check below
    // catches.
    QCommandLineOption platform(QStringList{"p", "platform"}, "platform, 5190/5130/5140/6120/6130/7120/7130",
                                "platform", "");
    QCommandLineOption exportObject(QStringList{"e", "export"},
                                    "export object to be linked into core, default core_export.o", "export",
                                    "core_export.o");
    QCommandLineOption stubObject(QStringList{"s", "stub"}, "stub object to be linked into app, default core_stub.o",
                                  "stub", "core_stub.o");
    cmd.addOption(platform);
    cmd.addOption(exportObject);
    cmd.addOption(stubObject);
    cmd.addPositional("list", "export list file name");
    cmd.parse();

    // Nothing on the command line sets timeoutMs, so it keeps the struct's 30000 ms default.
    ExpGenOptions options;
    options.listPath = cmd.positional(0);
    options.exportPath = cmd.value(exportObject);
    options.stubPath = cmd.value(stubObject);
    const QString word = cmd.value(platform);
    if (word.isEmpty())
        cmd.refuse("missing option --platform");
    // expGenPlatform fills options.platform (compiler, flags and MIPS16 or Thumb stubs) from the
    // word, and gives false for any word outside its set.
    if (!expGenPlatform(word, options.platform))
        cmd.refuse("invalid --platform " + word.toUtf8() + ", 5190, 5130, 5140, 6120, 6130, 7120 or 7130 expected");
    // Both file options default to a name, so only an explicitly empty value such as --export ""
    // reaches these checks.
    if (options.exportPath.isEmpty())
        cmd.refuse("empty --export, a file name expected");
    if (options.stubPath.isEmpty())
        cmd.refuse("empty --stub, a file name expected");
    if (options.listPath.isEmpty())
        cmd.refuse("empty list, a file name expected");
    // 0 on success, -1 when parsing the list or building either object fails.
    return generateCoreExport(cmd.logger(), options) ? 0 : -1;
}
