// NV projects as nvprjdump, nvprjdiff and deltanvmig read them: the project
// file, its modules, a value file, a CSV name map and an nv.bin of values.
// The input holds the files in that order, split by "\n--8<--\n" lines:
// p.prj, a.nvm, b.nvm, v.nv, map.csv, n.bin (missing ones are empty). Module names must stay beside the
// project, so a project line naming another folder ends the run.
#include "FuzzSupport.h"

#include "NvBinImage.h"
#include "NvProject.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::startQt();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    QList<QByteArray> parts = fuzz::splitParts(QByteArray(reinterpret_cast<const char*>(data), int(size)));
    while (parts.size() < 6)
        parts.append(QByteArray());
    if (parts[0].contains('/') || parts[0].contains('\\'))
        return 0;
    fuzz::clearScratch("nv");
    QDir().mkpath(fuzz::scratchPath("nv/out"));
    const char* names[] = {"nv/p.prj", "nv/a.nvm", "nv/b.nvm", "nv/v.nv", "nv/map.csv", "nv/n.bin"};
    for (int i = 0; i < 6; ++i)
        fuzz::writeScratch(names[i], parts[i]);
    const Logger& log = fuzz::logger();

    int count = 0;
    migrateDeltaNv(log, fuzz::scratchPath("nv/map.csv"), fuzz::scratchPath("nv/v.nv"),
                   fuzz::scratchPath("nv/out/m.nv"), count, parts[4].size() % 2 == 1);

    NvProject project(log);
    if (!project.load(fuzz::scratchPath("nv/p.prj")))
        return 0;
    project.applyNvValues(fuzz::scratchPath("nv/v.nv"));
    project.applyNvBin(fuzz::scratchPath("nv/n.bin"));
    project.dumpNvValues(fuzz::scratchPath("nv/out/values.nv"));
    QByteArray bin;
    const bool wroteBin = project.writeNvBin(bin);
    if (wroteBin) {
        // The image a project gives is one nvlist reads, and one whose
        // values the project takes back unchanged.
        NvBinImage image(log);
        if (!bin.isEmpty() && !image.loadData(bin))
            __builtin_trap();
        QByteArray back;
        if (!project.applyNvBin(fuzz::writeScratch("nv/out/n.bin", bin)) || !project.writeNvBin(back)
            || back.mid(4) != bin.mid(4))
            __builtin_trap();
    }

    // What the project writer saves, the reader loads again.
    if (project.save(fuzz::scratchPath("nv/out/p.prj"))) {
        NvProject again(log);
        if (!again.load(fuzz::scratchPath("nv/out/p.prj")))
            __builtin_trap();
        // ... and describes the same nv.bin (after its time stamp).
        QByteArray againBin;
        if (wroteBin && (!again.writeNvBin(againBin) || againBin.mid(4) != bin.mid(4)))
            __builtin_trap();
        project.writeDiff(again, fuzz::scratchPath("nv/out/old.nv"), false);
        again.writeDiff(project, fuzz::scratchPath("nv/out/new.nv"), true);
    }
    return 0;
}
