#pragma once

#include "nearfield/core/NearFileInfo.h"
#include "nearfield/transfer/SourceStamp.h"

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QMetaType>

#include <memory>

namespace Nearfield {

// The block reader's entry for one file being sent: the record and the source file, opened
// read-only at registration and closed with its last holder (a pending read may be one).
struct TaskFileInfo : NearFileInfo
{
    std::shared_ptr<QFile> file;
    // The source as the sender found it; checked again with the last block.
    SourceStamp stamp;
    // Blocks read before the file was taken (with its digest, or while it was made), one after
    // another from leadingOffset, each until it goes.
    QList<QByteArray> leadingBlocks;
    qint64 leadingOffset = 0;
    // Where its resume record goes (ContinueConfigFile::configPath), found once at registration;
    // empty when it has none.
    QString configPath;
};

} // namespace Nearfield

Q_DECLARE_METATYPE(Nearfield::TaskFileInfo)
Q_DECLARE_METATYPE(std::shared_ptr<Nearfield::TaskFileInfo>)
