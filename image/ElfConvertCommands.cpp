#include "ElfConvertCommands.h"

#include "AppImg.h"
#include "Command.h"
#include "CommandChecks.h"
#include "ElfConvert.h"
#include "SectDump.h"
#include "UImage.h"

namespace {

// The start and end symbol options that every range command shares.
struct RangeOptions
{
    QCommandLineOption start{"start", "start symbol name, default to __flash_start", "start", "__flash_start"};
    QCommandLineOption end{"end", "end symbol name, default to __flash_end", "end", "__flash_end"};

    void addTo(Command& cmd) const
    {
        cmd.addOption(start);
        cmd.addOption(end);
    }

    // The ELF file and the output are the two positionals of every range command.
    void read(const Command& cmd, ElfRangeOptions& options) const
    {
        options.elfPath = cmd.positional(0);
        options.outputPath = cmd.positional(1);
        options.startSymbol = cmd.value(start);
        options.endSymbol = cmd.value(end);
    }
};

} // namespace

int cmdElf2lod(const QStringList& args)
{
    Command cmd(args, "elf2lod", "Create lod from elf.");
    cmd.parser().setApplicationDescription("\nCreate lod from elf.\n");
    RangeOptions range;
    range.addTo(cmd);
    QCommandLineOption param("param", "parameters to be added in lod header in: key=val", "param");
    QCommandLineOption mips("mips", "convert address to mips physical address");
    QCommandLineOption boot("boot", "insert BOOT_SECTOR param");
    cmd.addOption(param);
    cmd.addOption(mips);
    cmd.addOption(boot);
    cmd.addPositional("elf", "elf file");
    cmd.addPositional("lod", "output lod file");
    cmd.parse(3);

    ElfToLodOptions options;
    range.read(cmd, options);
    options.params = cmd.parser().values(param);
    options.mips = cmd.isSet(mips);
    options.boot = cmd.isSet(boot);
    return elfToLod(cmd.logger(), options) ? 0 : -1;
}

int cmdElf2bin(const QStringList& args)
{
    Command cmd(args, "elf2bin", "Create bin from elf.");
    cmd.parser().setApplicationDescription("\nCreate bin from elf.\n");
    RangeOptions range;
    range.addTo(cmd);
    QCommandLineOption allowEmpty("allow-empty", "allow output empty file ");
    cmd.addOption(allowEmpty);
    cmd.addPositional("elf", "elf file");
    cmd.addPositional("bin", "output bin file");
    cmd.parse(3);

    ElfToBinOptions options;
    range.read(cmd, options);
    options.allowEmpty = cmd.isSet(allowEmpty);
    return elfToBin(cmd.logger(), options) ? 0 : -1;
}

int cmdElf2romhex(const QStringList& args)
{
    Command cmd(args, "elf2romhex", "Create romhex from elf");
    cmd.parser().setApplicationDescription("\nCreate romhex from elf");
    RangeOptions range;
    range.addTo(cmd);
    QCommandLineOption padding("padding", "fill after the image: 0 for 0x00 (default), 1 for 0xff", "padding", "0");
    QCommandLineOption size("size",
                            "rom block sizes, by comma, each a multiple of 4; several blocks are written to "
                            "<hex>.0, <hex>.1, ...",
                            "size");
    cmd.addOption(padding);
    cmd.addOption(size);
    cmd.addPositional("elf", "elf file");
    cmd.addPositional("hex", "output romhex file, one 32-bit word per line");
    cmd.parse(3);

    ElfToRomHexOptions options;
    range.read(cmd, options);
    options.padding = cmd.value(padding);
    options.hasSizes = cmd.isSet(size);
    options.sizes = cmd.value(size);
    return elfToRomHex(cmd.logger(), options) ? 0 : -1;
}

int cmdMkuimage(const QStringList& args)
{
    Command cmd(args, "mkuimage", "Create uimage file from elf.");
    cmd.parser().setApplicationDescription("\nCreate uimage file from elf.\n");
    RangeOptions range;
    range.addTo(cmd);
    QCommandLineOption name("name", "image name, default to UIMAGE", "name", "UIMAGE");
    QCommandLineOption timestamp("timestamp", "timestamp in epoch seconds, default to now", "time");
    cmd.addOption(name);
    cmd.addOption(timestamp);
    cmd.addPositional("elf", "elf file");
    cmd.addPositional("img", "output image file");
    cmd.parse(3);

    MakeUImageOptions options;
    range.read(cmd, options);
    options.name = cmd.value(name);
    options.hasTimestamp = cmd.isSet(timestamp);
    if (options.hasTimestamp && !readNumberText(cmd.logger(), "--timestamp", cmd.value(timestamp), options.timestamp))
        return -1;
    return makeUImage(cmd.logger(), options) ? 0 : -1;
}

int cmdUimageinfo(const QStringList& args)
{
    Command cmd(args, "uimageinfo", "list uimage information.");
    cmd.parser().setApplicationDescription("\nlist uimage information.\n");
    cmd.addPositional("img", "image file");
    cmd.parse(2);
    return printUImageInfo(cmd.logger(), cmd.positional(0)) ? 0 : -1;
}

int cmdMkappimg(const QStringList& args)
{
    Command cmd(args, "mkappimg", "Create appimg file from elf.");
    cmd.parser().setApplicationDescription("\nCreate appimg file from elf.\n");
    RangeOptions range;
    range.addTo(cmd);
    cmd.addPositional("elf", "elf file");
    cmd.addPositional("img", "output image file");
    cmd.parse(3);

    MakeAppImgOptions options;
    range.read(cmd, options);
    return makeAppImg(cmd.logger(), options) ? 0 : -1;
}

int cmdAppimginfo(const QStringList& args)
{
    Command cmd(args, "appimginfo", "list appimg information.");
    cmd.parser().setApplicationDescription("\nlist appimg information.\n");
    cmd.addPositional("img", "image file");
    cmd.parse(2);
    return printAppImgInfo(cmd.logger(), cmd.positional(0)) ? 0 : -1;
}

int cmdSectdump(const QStringList& args)
{
    Command cmd(args, "sectdump", "dump elf sections");
    cmd.parser().setApplicationDescription(
        "\ndump elf sections\n\nThis will parse an elf file, and dump each section with type\n"
        "PROGBITS to a separated file. The file name is bin<section_name>.");
    cmd.addPositional("elf", "elf file name");
    cmd.addPositional("out", "output directory");
    cmd.parse(3);
    return dumpElfSections(cmd.logger(), cmd.positional(0), cmd.positional(1)) ? 0 : -1;
}
