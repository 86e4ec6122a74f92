#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include <json/value.h>

namespace Nearfield {

class JsonObjectWriter;

// A message request: what the host sends, or what a peer's request body carried.
class MessageDataImpl : public QObject
{
    Q_OBJECT
public:
    // Package time-out of a new request; 0 turns tracking off.
    static constexpr int defaultTimeoutMs = 10000;

    MessageDataImpl() = default;
    ~MessageDataImpl() override = default;

    // Back to the state of a new object; the pools call it before reuse.
    virtual void clear();
    virtual void toJson(Json::Value &object) const;
    // Members of the wrong kind are skipped. False, changing nothing, when object is not an
    // object or a part it carries cannot be read.
    virtual bool fromJson(const Json::Value &object);

    bool getEncrypt() const { return m_encrypt; }
    void setEncrypt(bool encrypt) { m_encrypt = encrypt; }
    int getTimeout() const { return m_timeoutMs; }
    void setTimeout(int timeoutMs) { m_timeoutMs = timeoutMs; }
    Json::Value getHeaderData() const { return m_header; }
    void setHeaderData(const Json::Value &header) { m_header = header; }
    QString getEventData() const { return m_eventData; }
    void setEventData(const QString &eventData) { m_eventData = eventData; }

    // What toJson writes, as compact text; without a header, written directly.
    QByteArray toJsonBytes() const;
    // False, changing nothing, when the bytes are not a JSON object or fromJson refuses it.
    bool fromJsonBytes(const QByteArray &bytes);

protected:
    // The members after "event_data" and before "header", in the order of their keys.
    virtual void writeMiddleMembers(JsonObjectWriter &writer) const;

private:
    bool m_encrypt = false;
    int m_timeoutMs = defaultTimeoutMs;
    Json::Value m_header;
    QString m_eventData;
};

} // namespace Nearfield
