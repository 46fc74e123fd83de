// lzmare2 as korvex runs it, in a program whose code before the libraries
// is KORVEX_SHIFT bytes longer: the coder then lies where an unrelated
// change elsewhere would move it. For bench/lzma_bench.py:
//   lzmare2_shiftN INPUT OUTPUT
#include "Command.h"
#include "LzmarCommands.h"

#include <QCoreApplication>

#define KORVEX_TEXT(x) #x
#define KORVEX_SKIP(n) ".skip " KORVEX_TEXT(n) ", 0x90"

// Never run; its bytes only move what the linker places after this object.
extern "C" __attribute__((used, noinline)) void korvexShiftPad()
{
    __asm__ volatile(KORVEX_SKIP(KORVEX_SHIFT));
}

int main(int argc, char* argv[])
{
    prepareCommandProcess();
    QCoreApplication app(argc, argv);
    QStringList args = QCoreApplication::arguments();
    args[0] = "lzmare2";
    args.prepend("korvex");
    return runCommand(cmdLzmare2, args);
}
