#include "nearfield/core/NearfieldObserverCenter_p.h"

#include "nearfield/core/FileTransferReplyImpl_p.h"
#include "nearfield/core/MessageReplyImpl_p.h"
#include "nearfield/core/NearfieldLog_p.h"
#include "nearfield/core/SocketReplyImpl_p.h"

// A null report is a fault of its sender; the host gets nothing rather than an empty reply
// that would read as a failure.
#define NF_DROP_NULL_REPORT(impl)                      \
    if (!(impl)) {                                     \
        NF_LOG(QStringLiteral("reply is null"));       \
        return;                                        \
    }

namespace Nearfield {

namespace {

QString messageLine(const MessageReplyImpl &impl)
{
    return QStringLiteral("socket state change ip = %1 port = %2 result=%3")
        .arg(impl.getIp())
        .arg(impl.getPort())
        .arg(int(impl.getResult()));
}

// Progress comes many times a second and would drown every other line, so it has none.
bool fileLineWanted(const FileTransferReplyImpl &impl)
{
    return impl.getTransferFileStatus() != FileProgress;
}

QString fileLine(const QString &format, const FileTransferReplyImpl &impl)
{
    return format.arg(impl.getFileInfo().filePath)
        .arg(int(impl.getTransferFileStatus()))
        .arg(int(impl.getFileResult()));
}

} // namespace

void NearfieldObserverCenter::onSocketConnectStateChange(const std::shared_ptr<SocketReplyImpl> &impl)
{
    NF_DROP_NULL_REPORT(impl)
    NF_LOG(QStringLiteral("socket state change ip = %1 port = %2 state=%3 errorcode=%4")
               .arg(impl->getIp())
               .arg(impl->getPort())
               .arg(int(impl->getConnectState()))
               .arg(int(impl->getErrorCode())));
    Q_EMIT socketConnectStateChange(wrap<SocketReply>(impl));
}

void NearfieldObserverCenter::onSendMessageStateChange(const std::shared_ptr<MessageReplyImpl> &impl)
{
    NF_DROP_NULL_REPORT(impl)
    NF_LOG(messageLine(*impl));
    Q_EMIT sendMessageStateChange(wrap<MessageReply>(impl));
}

void NearfieldObserverCenter::onSendFileStateChange(const std::shared_ptr<FileTransferReplyImpl> &impl)
{
    NF_DROP_NULL_REPORT(impl)
    if (fileLineWanted(*impl))
        NF_LOG(fileLine(QStringLiteral("sendfile path=%1 status = %2 errorcode = %3"), *impl));
    Q_EMIT sendFileStateChange(wrap<FileTransferReply>(impl));
}

void NearfieldObserverCenter::onReciveMessageStateChange(const std::shared_ptr<MessageReplyImpl> &impl)
{
    NF_DROP_NULL_REPORT(impl)
    NF_LOG(messageLine(*impl));
    Q_EMIT reciveMessageStateChange(wrap<MessageReply>(impl));
}

void NearfieldObserverCenter::onReciveFileStateChange(const std::shared_ptr<FileTransferReplyImpl> &impl)
{
    NF_DROP_NULL_REPORT(impl)
    if (fileLineWanted(*impl))
        NF_LOG(fileLine(QStringLiteral("recivefile path=%1 status = %2 errorcode = %3"), *impl));
    Q_EMIT reciveFileStateChange(wrap<FileTransferReply>(impl));
}

} // namespace Nearfield

#undef NF_DROP_NULL_REPORT
