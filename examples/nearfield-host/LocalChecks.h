#pragma once

#include "HostArguments.h"

#include <QString>

// What the host checks on its own side before it connects: found only after connecting, a bad
// path or key costs a connection and ends in a code that names no path.

// path is an existing regular file this process can read; otherwise problem names it.
bool checkSourceFile(const QString &path, QString *problem);
// The download directory exists and is writable, or can be made; otherwise problem names it.
bool checkDownloadDir(const QString &dir, QString *problem);
// A resume-file key that is set is 32 hexadecimal characters; otherwise problem names where it
// came from (never its value).
bool checkResumeFileKey(const HostOptions &options, QString *problem);
// No setting is a known key with other capitals (the library would ignore it without a word).
bool checkSettingNames(const HostOptions &options, QString *problem);
