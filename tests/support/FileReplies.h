#pragma once

#include "nearfield/core/FileTransferReply.h"

#include <QSignalSpy>

// The file replies a spy on a manager's file state signals caught.

inline Nearfield::FileTransferReply replyAt(const QSignalSpy &spy, int i)
{
    return spy.at(i).at(0).value<Nearfield::FileTransferReply>();
}

inline Nearfield::FileTransferReply lastReply(const QSignalSpy &spy)
{
    return spy.isEmpty() ? Nearfield::FileTransferReply() : replyAt(spy, spy.count() - 1);
}

// Whether the last reply, of whichever file, has the status.
inline bool endedWith(const QSignalSpy &spy, int status)
{
    return !spy.isEmpty() && lastReply(spy).getTransferFileStatus() == status;
}
