#pragma once

#include "nearfield/core/NearfieldEnums.h"

#include <QString>
#include <QtGlobal>

namespace Nearfield {

// The size and modification time of a file being sent, noted before its digest is made: a
// partial digest (check type 1) does not see a change in the middle, so the sender compares
// the source with this before its last block and before it reports the end.
struct SourceStamp
{
    qint64 size = -1;
    qint64 modifiedMs = -1;

    bool isValid() const { return size >= 0; }
    // Invalid when the path names no regular file.
    static SourceStamp of(const QString &path);
    // FileSuccess while path still has this size and time (or this stamp is invalid);
    // FileShortRead when it became shorter or went away, FileMismatch when it changed otherwise.
    TransferFileResult checkAgainst(const QString &path) const;
};

} // namespace Nearfield
