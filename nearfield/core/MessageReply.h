#pragma once

#include <nearfield/nearfield_export.h>
#include <nearfield/core/NearfieldEnums.h>

#include <QMetaType>
#include <QString>

#include <json/value.h>

#include <memory>

namespace Nearfield {

class MessageReplyImpl;
class NearfieldObserverCenter;

// A message state change, sent (sendMessageStateChange) or received (reciveMessageStateChange),
// delivered on the main thread. Copies share one implementation; a default reply has none and
// reads as result -1.
class NEARFIELD_EXPORT MessageReply
{
public:
    MessageReply();
    MessageReply(const MessageReply &other);
    MessageReply &operator=(const MessageReply &other);
    ~MessageReply();

    // The id sendData answered (sending side).
    qint64 getTaskId() const;
    // The peer's address and port; port 0 when there was no connection to it.
    QString getIp() const;
    quint16 getPort() const;
    QString getEventData() const;
    Json::Value getHeader() const;
    // The reporting task's clock, in milliseconds.
    qint64 getTime() const;
    // 0 written, 1 received, 2 acknowledged, 3 no connection, 4 not written or timed out.
    TransferMessageResult getResult() const;

protected:
    void setImpl(const std::shared_ptr<MessageReplyImpl> &impl);

private:
    friend class NearfieldObserverCenter;
    std::shared_ptr<MessageReplyImpl> m_impl;
};

} // namespace Nearfield

Q_DECLARE_METATYPE(Nearfield::MessageReply)
