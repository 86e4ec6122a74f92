#pragma once

#include <nearfield/nearfield_export.h>

#include <QString>

#include <json/value.h>

#include <memory>

namespace Nearfield {

class MessageDataImpl;
class NearFieldManager;

// A message to send. Copies share one implementation, so a change through one copy is seen
// through all of them and by the tasks that carry it.
class NEARFIELD_EXPORT MessageData
{
public:
    MessageData();
    MessageData(const MessageData &other);
    MessageData &operator=(const MessageData &other);
    ~MessageData();

    // Enciphered with the connection's key (the default), or sent plain.
    bool getEncrypt() const;
    void setEncrypt(bool encrypt);
    // Package time-out in milliseconds; 0 turns tracking off.
    int getTimeout() const;
    void setTimeout(int timeoutMs);
    // The message's text, as the peer's reciveMessageStateChange gives it.
    QString getEventData() const;
    void setEventData(const QString &eventData);
    // Extra fields the peer receives beside the text.
    Json::Value getHeaderData() const;
    void setHeaderData(const Json::Value &header);

protected:
    std::shared_ptr<MessageDataImpl> getImpl() const;

private:
    friend class NearFieldManager;
    std::shared_ptr<MessageDataImpl> m_impl;
};

} // namespace Nearfield
