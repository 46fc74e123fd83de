#pragma once

#include "Command.h"

class SignedImage;

// The header options that mksimage and mknullsimage share.
class SimageHeaderOptions
{
public:
    // The options and the "list" answers of --check and --platform.
    void addTo(Command& cmd) const;
    // Sets the image fields from the options. False after logging a refused
    // value; an --imgver of the wrong shape ends the process with the help.
    bool applyTo(Command& cmd, SignedImage& img) const;

    QCommandLineOption name{"name", "image name, default to SIMAGE", "name", "SIMAGE"};
    QCommandLineOption timestamp{"timestamp", "timestamp in epoch seconds, default to now", "time"};
    QCommandLineOption imgver{"imgver", "image version in major.minor[.patch], default to 1.0.0", "imgver"};
    QCommandLineOption revision{"revision", "image revision in decimal or hex, default to 0", "revision"};
    QCommandLineOption platform{"platform", "image platform, list to show the names", "platform"};
    QCommandLineOption check{"check", "check method used in image, default to crc, list to show the names", "check"};
};
