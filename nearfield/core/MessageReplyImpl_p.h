#pragma once

#include "nearfield/core/NearfieldEnums.h"

#include <QObject>
#include <QString>

#include <json/value.h>

namespace Nearfield {

// One message state change, sent or received, reported through the observer.
class MessageReplyImpl : public QObject
{
    Q_OBJECT
public:
    MessageReplyImpl() = default;
    ~MessageReplyImpl() override = default;

    // Back to the state of a new object; the pools call it before reuse.
    virtual void reset();

    qint64 getTaskId() const { return m_taskId; }
    void setTaskId(qint64 taskId) { m_taskId = taskId; }
    QString getIp() const { return m_ip; }
    quint16 getPort() const { return m_port; }
    void setAddress(const QString &ip, quint16 port);
    QString getEventData() const { return m_eventData; }
    void setEventData(const QString &eventData) { m_eventData = eventData; }
    Json::Value getHeader() const { return m_header; }
    void setHeader(const Json::Value &header) { m_header = header; }
    // The reporting task's clock, in milliseconds.
    qint64 getTime() const { return m_timeMs; }
    void setTime(qint64 timeMs) { m_timeMs = timeMs; }
    TransferMessageResult getResult() const { return m_result; }
    void setResult(TransferMessageResult result) { m_result = result; }

private:
    qint64 m_taskId = 0;
    QString m_ip;
    quint16 m_port = 0;
    QString m_eventData;
    Json::Value m_header;
    qint64 m_timeMs = 0;
    TransferMessageResult m_result = MessageNoChannel;
};

} // namespace Nearfield
