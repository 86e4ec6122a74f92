#pragma once

#include <QString>

class QFile;

namespace Nearfield {

struct NearFileInfo;

// Longest file name most file systems take, in bytes of its UTF-8 form.
constexpr int maxFileNameBytes = 255;
// Numbered names tried after the plain one: "name(1).ext" up to "name(9).ext". A directory
// with many copies of a name must not cost a look-up per copy on every request.
constexpr int maxFreeNameNumber = 9;
// Then names with a random number, "name(3f09a1c2).ext", before the download is refused.
constexpr int maxRandomNameTries = 8;
// A download is written as ".<name>.nfpart" beside its name until it is complete.
constexpr int maxPartialNameBytes = maxFileNameBytes;

// A received file name is the peer's: reduced to a bare name (cut at either separator),
// without control characters, bidirectional controls or leading dots; the characters the
// Windows target refuses (<>:"|?*) become '_', trailing dots and spaces go, and a reserved
// device name (CON, PRN, AUX, NUL, COM1-9, LPT1-9, with any extension) gets a leading '_',
// on every platform; "", "." and ".." become a default name; at most maxFileNameBytes bytes,
// keeping the suffix.
QString sanitizeReceivedFileName(const QString &name);

// The hidden partial name a download of finalPath is written under, in the same directory.
QString partialPathOf(const QString &finalPath);

// The first of "<dir>/<name>", "<dir>/<base>(1).<suffix>" ... "(9)", then up to
// maxRandomNameTries random numbers, that names nothing (not even a dangling link) and whose
// partial name names nothing either; each within maxFileNameBytes; empty when none is free.
// The base is the name up to its last dot, so "x.tar.gz" gives "x.tar(1).gz" and "README"
// gives "README(1)". partialPath, when given, gets the name's partialPathOf.
QString freeFilePath(const QString &directory, const QString &name, QString *partialPath = nullptr);

// Renames the complete download at partialPath to target, or, when target was taken
// meanwhile, to the next free name of the same search; never replaces a file. The name taken,
// empty when none was free or the rename failed.
QString moveToFreeName(const QString &partialPath, const QString &target);

// Creates the file's path for a new download (its directory too, when the open finds it
// missing) and opens it by descriptor (so fileName() is empty afterwards), readable and
// writable by the owner only while it is written; false when anything is there already or it
// cannot be made.
bool createPrivateFile(QFile &file);
// A complete download takes the mode of any file the host makes (0666 less its umask).
void giveHostFileMode(const QString &path);

// Puts a complete download at record.filePath in its place: over its absolute save path
// ("savePath", which the host chose to replace), or at its final name ("finalPath", a free one
// when that was taken meanwhile), or where it is (a record written before partial names);
// then gives it the host's file mode. The path it is at now, empty when it could not be moved.
QString placeCompleteDownload(const NearFileInfo &record);

} // namespace Nearfield
