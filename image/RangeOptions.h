#pragma once

#include "Command.h"
#include "ElfConvert.h"

// The start and end symbol options that every command taking a range of an
// ELF file shares.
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
