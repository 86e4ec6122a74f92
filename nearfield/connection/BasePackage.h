#pragma once

#include "nearfield/connection/CancelFlag.h"

#include <QMetaType>
#include <QObject>
#include <QString>

#include <memory>

class QDataStream;

namespace Nearfield {

// Everything that travels over a connection is a package; subclasses own the byte layout.
class BasePackage : public QObject
{
    Q_OBJECT
public:
    explicit BasePackage(QObject *parent = nullptr);
    ~BasePackage() override;

    virtual QString handlerKey() const = 0;
    virtual qint64 taskId() const = 0;
    virtual void writeHeader(QDataStream &stream, qint32 bodyLength) const = 0;
    // False when the stream ran short of the header's bytes.
    virtual bool readHeader(QDataStream &stream) = 0;
    virtual void reset();

    bool isNeedAuth() const { return m_needAuth; }
    void setNeedAuth(bool needAuth) { m_needAuth = needAuth; }
    bool isCancelled() const { return m_cancelFlag && m_cancelFlag->isSet(); }
    void setCancelFlag(const std::shared_ptr<CancelFlag> &flag) { m_cancelFlag = flag; }
    qint64 getReceiveTime() const { return m_receiveTime; }
    void setReceiveTime(qint64 receiveTimeMs) { m_receiveTime = receiveTimeMs; }

private:
    bool m_needAuth = true;
    std::shared_ptr<CancelFlag> m_cancelFlag;
    qint64 m_receiveTime = 0;
};

} // namespace Nearfield

// Packages cross from the parse thread to the main thread in queued signals.
Q_DECLARE_METATYPE(std::shared_ptr<Nearfield::BasePackage>)
