#pragma once

#include "nearfield/core/FileTransferReply.h"
#include "nearfield/core/MessageReply.h"
#include "nearfield/core/SocketReply.h"

#include <QMetaType>

// The reply values cross queued connections and QSignalSpy copies them: registered under every
// name a signal signature spells them, bare inside the library's namespace and qualified in the
// manager's public signals.
inline void registerReplyTypes()
{
    qRegisterMetaType<Nearfield::SocketReply>("SocketReply");
    qRegisterMetaType<Nearfield::SocketReply>("Nearfield::SocketReply");
    qRegisterMetaType<Nearfield::MessageReply>("MessageReply");
    qRegisterMetaType<Nearfield::MessageReply>("Nearfield::MessageReply");
    qRegisterMetaType<Nearfield::FileTransferReply>("FileTransferReply");
    qRegisterMetaType<Nearfield::FileTransferReply>("Nearfield::FileTransferReply");
}
