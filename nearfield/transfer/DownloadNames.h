#pragma once

#include <QString>

namespace Nearfield {

// Longest file name most file systems take, in bytes of its UTF-8 form.
constexpr int maxFileNameBytes = 255;
// Numbered names tried after the plain one: "name(1).ext" up to "name(998).ext".
constexpr int maxFreeNameNumber = 998;

// A received file name is the peer's: reduced to a bare name (cut at either separator),
// without control characters or leading dots; "", "." and ".." become a default name; at most
// maxFileNameBytes bytes, keeping the suffix.
QString sanitizeReceivedFileName(const QString &name);

// The first of "<dir>/<name>", "<dir>/<base>(1).<suffix>" ... "(998)" that names nothing
// (not even a dangling link), each within maxFileNameBytes; empty when all are taken.
// The base is the name up to its last dot, so "x.tar.gz" gives "x.tar(1).gz" and "README"
// gives "README(1).".
QString freeFilePath(const QString &directory, const QString &name);

} // namespace Nearfield
