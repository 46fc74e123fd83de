/*
 * Three command handlers, bin2lod, lod2bin and lodmerge, each declare their options and
 * positionals on a Command, parse, turn option text into numbers and then hand the files to
 * binToLod, lodToBin or mergeLodFiles. All options are added before parse, and values are read
 * only after it. Each handler returns 0 when the conversion succeeds and -1 when an option or the
 * conversion fails.
 */
#include "LodCommands.h"

#include "Command.h"
#include "CommandChecks.h"
#include "Format.h"
#include "LodConvert.h"

int cmdBin2lod(const QStringList& args)
{
    Command cmd(args, "bin2lod", "Convert .bin to .lod");
    QCommandLineOption base("base", "base address of binary file, a multiple of 4 (required)", "base");
    QCommandLineOption uppercase("uppercase", "upper case hexadecimal");
    cmd.addOption(base, Command::Required);
    cmd.addOption(uppercase);
    cmd.addPositional("bin", "input binary file");
    cmd.addPositional("lod", "output lod file");
    cmd.parse();

    quint32 address = 0;
    // The text goes through readNumberText; whether the address is a multiple of 4 is checked
    // later by binToLod, which refuses it.
    if (!readNumberText(cmd.logger(), "--base", cmd.value(base), address))
        return -1;
    const bool ok = binToLod(cmd.logger(), cmd.positional(0), cmd.positional(1), address, cmd.isSet(uppercase));
    return ok ? 0 : -1;
}

int cmdLod2bin(const QStringList& args)
{
    Command cmd(args, "lod2bin", "Convert .lod to .bin");
    cmd.addPositional("lod", "input lod file");
    cmd.addPositional("bin", "output binary file");
    cmd.parse();
    return lodToBin(cmd.logger(), cmd.positional(0), cmd.positional(1)) ? 0 : -1;
}

int cmdLodmerge(const QStringList& args)
{
    Command cmd(args, "lodmerge",
                "Merge multiple lod files. When keyword exists in both lod, the value\n"
                "of previous lod will be used. So, the order of input files is important.\n\n"
                "BOOT_SECTOR will be handled. It will only be kept for first lod file.\n"
                "For the following lod files, The content at address of BOOT_SECTOR will\n"
                "be replaced with boot magic. When --bootmagic-all is specified, BOOT_SECTOR\n"
                "of the first lod file will be handled. When --bootmagic-none is specified\n"
                "BOOT_SECTOR of all lod files won't be handled.");
    QCommandLineOption all("bootmagic-all", "handle BOOT_SECTOR of all inputs");
    QCommandLineOption none("bootmagic-none", "don't handle BOOT_SECTOR of all inputs");
    QCommandLineOption align("align",
                             "pad each packet to a multiple of this size, never over the next packet; default 0 "
                             "(no padding)",
                             "align", "0");
    QCommandLineOption padding("padding", "fill of the alignment padding: 0 for 0x00, 1 for 0xff (default)",
                               "padding", "1");
    QCommandLineOption uppercase("uppercase", "upper case hexadecimal");
    cmd.addOption(all);
    cmd.addOption(none);
    cmd.addOption(align);
    cmd.addOption(padding);
    cmd.addOption(uppercase);
    cmd.addPositional("output", "output lod file");
    cmd.addPositional("inputs", "input lod files");
    // AtLeast lets more positionals follow: the first is the output and every one after it an
    // input, in command-line order, and that order decides whose parameters win.
    cmd.parse(Command::AtLeast);

    LodMergeOptions options;
    options.output = cmd.positional(0);
    options.inputs = cmd.positionals().mid(1);
    // Both flags may be set; mergeLodFiles then handles no boot sector, so none wins over all.
    options.bootMagicAll = cmd.isSet(all);
    options.bootMagicNone = cmd.isSet(none);
    // 0 and 1 both mean no padding, since fill is added only for an alignment above 1; for example
    // 8 is kept and 6 is refused below.
    if (!readNumberText(cmd.logger(), "--align", cmd.value(align), options.align))
        return -1;
    // Packets are whole words, so a fill up to a multiple of 4 is whole words
    // too; 2 never pads. Any other alignment would need part of a word.
    if (options.align > 2 && options.align % 4 != 0) {
        cmd.logger().error("invalid --align %s, 0, 1, 2 or a multiple of 4 expected",
                           utf8(cmd.value(align)).constData());
        return -1;
    }
    quint32 fill = 0;
    if (!readDecimalText(cmd.logger(), "--padding", cmd.value(padding), fill))
        return -1;
    // Any nonzero padding gives 0xFF: 2 fills with 0xff just as 1 does, and only 0 gives 0x00.
    options.fill = fill != 0 ? char(0xFF) : char(0);
    options.upperCase = cmd.isSet(uppercase);
    return mergeLodFiles(cmd.logger(), options) ? 0 : -1;
}
