/*
 * Each command registers its options and positional arguments on a Command, parses the arguments,
 * copies the parsed values into an options struct and passes it to a converter or reader, turning
 * success into 0 and failure into -1. The image-making commands share RangeOptions, which adds the
 * same options to each command and later fills the options struct before the command's own fields
 * are set. Parsing has to come before any value or positional is read.
 */
#include "ElfConvertCommands.h"

#include "AppImg.h"
#include "Command.h"
#include "CommandChecks.h"
#include "ElfConvert.h"
#include "RangeOptions.h"
#include "SectDump.h"
#include "UImage.h"

int cmdElf2lod(const QStringList& args)
{
    Command cmd(args, "elf2lod", "Create lod from elf.\n");
    RangeOptions range;
    range.addTo(cmd);
    // The option takes a value and `values` collects every occurrence, so --param may be given
    // several times, one "key=val" each.
    QCommandLineOption param("param", "parameters to be added in lod header in: key=val", "param");
    QCommandLineOption mips("mips", "convert address to mips physical address");
    QCommandLineOption boot("boot", "insert BOOT_SECTOR param");
    cmd.addOption(param);
    cmd.addOption(mips);
    cmd.addOption(boot);
    cmd.addPositional("elf", "elf file");
    cmd.addPositional("lod", "output lod file");
    cmd.parse();

    ElfToLodOptions options;
    // RangeOptions reads into the ElfRangeOptions part of the struct; only the lod-specific fields
    // are set after it.
    range.read(cmd, options);
    options.params = cmd.parser().values(param);
    options.mips = cmd.isSet(mips);
    options.boot = cmd.isSet(boot);
    return elfToLod(cmd.logger(), options) ? 0 : -1;
}

int cmdElf2bin(const QStringList& args)
{
    Command cmd(args, "elf2bin", "Create bin from elf.\n");
    RangeOptions range;
    range.addTo(cmd);
    QCommandLineOption allowEmpty("allow-empty", "allow output empty file ");
    cmd.addOption(allowEmpty);
    cmd.addPositional("elf", "elf file");
    cmd.addPositional("bin", "output bin file");
    cmd.parse();

    ElfToBinOptions options;
    range.read(cmd, options);
    options.allowEmpty = cmd.isSet(allowEmpty);
    return elfToBin(cmd.logger(), options) ? 0 : -1;
}

int cmdElf2romhex(const QStringList& args)
{
    Command cmd(args, "elf2romhex", "Create romhex from elf");
    RangeOptions range;
    range.addTo(cmd);
    // The default "0" is passed on as text and interpreted by elfToRomHex, not checked here.
    QCommandLineOption padding("padding", "fill after the image: 0 for 0x00 (default), 1 for 0xff", "padding", "0");
    QCommandLineOption size("size",
                            "rom block sizes, by comma, each a multiple of 4; several blocks are written to "
                            "<hex>.0, <hex>.1, ...",
                            "size");
    cmd.addOption(padding);
    cmd.addOption(size);
    cmd.addPositional("elf", "elf file");
    cmd.addPositional("hex", "output romhex file, one 32-bit word per line");
    cmd.parse();

    ElfToRomHexOptions options;
    range.read(cmd, options);
    options.padding = cmd.value(padding);
    // `hasSizes` is kept apart from `sizes` because an unset option without a default reads as an
    // empty string, which by itself cannot show whether --size was given.
    options.hasSizes = cmd.isSet(size);
    options.sizes = cmd.value(size);
    return elfToRomHex(cmd.logger(), options) ? 0 : -1;
}

int cmdMkuimage(const QStringList& args)
{
    Command cmd(args, "mkuimage", "Create uimage file from elf.\n");
    RangeOptions range;
    range.addTo(cmd);
    QCommandLineOption name("name", "image name, default to UIMAGE", "name", "UIMAGE");
    QCommandLineOption timestamp("timestamp", "timestamp in epoch seconds, default to now", "time");
    cmd.addOption(name);
    cmd.addOption(timestamp);
    cmd.addPositional("elf", "elf file");
    cmd.addPositional("img", "output image file");
    cmd.parse();

    MakeUImageOptions options;
    range.read(cmd, options);
    options.name = cmd.value(name);
    options.hasTimestamp = cmd.isSet(timestamp);
    // The timestamp is parsed only when given; if readNumberText rejects the text, the command
    // returns -1 before makeUImage runs.
    if (options.hasTimestamp && !readNumberText(cmd.logger(), "--timestamp", cmd.value(timestamp), options.timestamp))
        return -1;
    return makeUImage(cmd.logger(), options) ? 0 : -1;
}

int cmdUimageinfo(const QStringList& args)
{
    Command cmd(args, "uimageinfo", "list uimage information.\n");
    cmd.addPositional("img", "image file");
    cmd.parse();
    // The single positional, index 0, is the image file to list.
    return printUImageInfo(cmd.logger(), cmd.positional(0)) ? 0 : -1;
}

int cmdMkappimg(const QStringList& args)
{
    Command cmd(args, "mkappimg", "Create appimg file from elf.\n");
    RangeOptions range;
    range.addTo(cmd);
    cmd.addPositional("elf", "elf file");
    cmd.addPositional("img", "output image file");
    cmd.parse();

    MakeAppImgOptions options;
    // mkappimg has no options of its own beyond the shared range ones.
    range.read(cmd, options);
    return makeAppImg(cmd.logger(), options) ? 0 : -1;
}

int cmdAppimginfo(const QStringList& args)
{
    Command cmd(args, "appimginfo", "list appimg information.\n");
    cmd.addPositional("img", "image file");
    cmd.parse();
    return printAppImgInfo(cmd.logger(), cmd.positional(0)) ? 0 : -1;
}

int cmdSectdump(const QStringList& args)
{
    Command cmd(args, "sectdump", "dump elf sections",
                "\nThis will parse an elf file, and dump each section with type\n"
                "PROGBITS to a separated file. The file name is bin<section_name>.");
    cmd.addPositional("elf", "elf file name");
    cmd.addPositional("out", "output directory");
    cmd.parse();
    // Positional 0 is the ELF file and positional 1 the output directory, in the order they were
    // added.
    return dumpElfSections(cmd.logger(), cmd.positional(0), cmd.positional(1)) ? 0 : -1;
}
