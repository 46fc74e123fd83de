/*
 * Registers the shared image-header options on a Command and later copies their values into a
 * SignedImage, so addTo must run before the command line is parsed and applyTo after. applyTo
 * handles the options in a fixed order and returns false at the first refused value. Fields it has
 * already written stay changed, and the name is always assigned.
 */
#include "SimageOptions.h"

#include "CommandChecks.h"
#include "SignedImage.h"

void SimageHeaderOptions::addTo(Command& cmd) const
{
    for (const QCommandLineOption* option : {&name, &timestamp, &imgver, &revision, &platform, &check})
        cmd.addOption(*option);
    cmd.addListAnswer(check, "supported check methods:", checkMethodNames());
    cmd.addListAnswer(platform, "supported platforms:", platformNames());
}

bool SimageHeaderOptions::applyTo(Command& cmd, SignedImage& img) const
{
    const Logger& log = cmd.logger();
    img.name = cmd.value(name);
    if (cmd.isSet(timestamp) && !readNumberText(log, "--timestamp", cmd.value(timestamp), img.timestamp))
        return false;
    if (cmd.isSet(check)) {
        // A negative result means the name matched no known check method, and nothing is written
        // to the image.
        const int method = checkMethodFromName(cmd.value(check));
        if (method < 0) {
            log.error("invalid image check type");
            return false;
        }
        img.checkMethod = quint32(method);
    }
    if (cmd.isSet(platform)) {
        const int value = platformFromName(cmd.value(platform));
        if (value < 0) {
            log.error("invalid platform");
            return false;
        }
        img.platform = quint32(value);
    }
    if (cmd.isSet(imgver)) {
        const QStringList parts = cmd.split(imgver, cmd.value(imgver), "major.minor[.patch]", 2, 3, '.');
        // Each part is decimal and fits the 16 bits the header keeps of it.
        quint32 version[3] = {0, 0, 0};
        const char* names[3] = {"major version", "minor version", "patch version"};
        // A value such as "3.7" gives two parts, so the patch stays 0 and the version is 3.7.0.
        for (int i = 0; i < parts.size(); ++i) {
            // The 0..0xFFFF bound keeps the quint16 casts below from cutting off high bits.
            if (!readDecimalText(log, names[i], parts[i], version[i], 0, 0xFFFF))
                return false;
        }
        img.versionMajor = quint16(version[0]);
        img.versionMinor = quint16(version[1]);
        img.versionPatch = quint16(version[2]);
    }
    if (cmd.isSet(revision) && !readNumberText(log, "--revision", cmd.value(revision), img.revision))
        return false;
    return true;
}
