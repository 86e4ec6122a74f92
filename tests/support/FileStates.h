#pragma once

#include "nearfield/core/FileTransferReply.h"

#include <QList>
#include <QPair>
#include <QSignalSpy>

// Each (status, result) of the file replies a spy caught, in order; a run of progress states
// counts once, since the throttle decides how many there are.
using FileStates = QList<QPair<int, int>>;

inline FileStates fileStatesOf(const QSignalSpy &spy)
{
    FileStates states;
    for (const QList<QVariant> &arguments : spy) {
        const auto reply = arguments.at(0).value<Nearfield::FileTransferReply>();
        const QPair<int, int> state{reply.getTransferFileStatus(), reply.getFileResult()};
        if (state.first == Nearfield::FileProgress && !states.isEmpty() && states.last() == state)
            continue;
        states.append(state);
    }
    return states;
}
