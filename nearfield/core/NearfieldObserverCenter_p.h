#pragma once

#include "nearfield/core/FileTransferReply.h"
#include "nearfield/core/MessageReply.h"
#include "nearfield/core/SocketReply.h"

#include <QObject>

#include <memory>

namespace Nearfield {

class SocketReplyImpl;
class MessageReplyImpl;
class FileTransferReplyImpl;

// Every state change the host sees passes here: logged once, then re-emitted as a reply
// handle. Main thread only.
class NearfieldObserverCenter : public QObject
{
    Q_OBJECT
public:
    NearfieldObserverCenter() = default;

    void onSocketConnectStateChange(const std::shared_ptr<SocketReplyImpl> &impl);
    void onSendMessageStateChange(const std::shared_ptr<MessageReplyImpl> &impl);
    void onSendFileStateChange(const std::shared_ptr<FileTransferReplyImpl> &impl);
    void onReciveMessageStateChange(const std::shared_ptr<MessageReplyImpl> &impl);
    void onReciveFileStateChange(const std::shared_ptr<FileTransferReplyImpl> &impl);

Q_SIGNALS:
    void socketConnectStateChange(SocketReply reply);
    void sendMessageStateChange(MessageReply reply);
    void sendFileStateChange(FileTransferReply reply);
    void reciveMessageStateChange(MessageReply reply);
    void reciveFileStateChange(FileTransferReply reply);

private:
    // A further share of the implementation, in the handle the host receives.
    template <typename Reply, typename Impl>
    static Reply wrap(const std::shared_ptr<Impl> &impl)
    {
        Reply reply;
        reply.setImpl(impl);
        return reply;
    }
};

} // namespace Nearfield
