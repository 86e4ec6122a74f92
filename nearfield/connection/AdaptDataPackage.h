#pragma once

#include "nearfield/connection/AdaptPackage.h"
#include "nearfield/connection/CancelFlag.h"
#include "nearfield/connection/NearfieldProtocol.h"
#include "nearfield/core/BufferPool_p.h"
#include "nearfield/core/CodeTables_p.h"

#include <QByteArray>

#include <memory>

namespace Nearfield {

// The ordinary body: 8-byte body header, then the payload.
class AdaptDataPackage : public AdaptPackage
{
    Q_OBJECT
public:
    explicit AdaptDataPackage(QObject *parent = nullptr);
    ~AdaptDataPackage() override;

    bool read(QDataStream &stream) override;
    // What read does up to the payload: the body header after version and type, checked
    // against bodyBytes (the whole body's length). The payload's length, or -1 when the
    // header is short or states more than the body holds.
    qint32 readHead(QDataStream &stream, qint64 bodyBytes);
    void write(QDataStream &stream) const override;
    // What write writes, at out (room for totalSize() bytes); nothing for a body of no kind.
    // The bytes written.
    qint64 writeTo(char *out) const;
    void readExtraHeader(QDataStream &stream) override;
    void writeExtraHeader(char *out) const override;
    quint16 headerSize() const override;
    virtual void reset();

    void setTaskId(qint64 taskId) { m_taskId = taskId; }
    qint64 getTaskId() const { return m_taskId; }
    // Only the body factory sets the version it read.
    void setVersion(quint8 version) { m_version = version; }
    quint8 getVersion() const { return m_version; }
    quint16 getHeaderLength() const { return m_headerLength; }
    void setTimeout(qint32 timeoutMs) { m_timeout = timeoutMs; }
    qint32 getTimeout() const { return m_timeout; }
    void setEncrypt(bool encrypt) { m_encrypt = encrypt; }
    bool getEncrypt() const { return m_encrypt; }
    void setData(const QByteArray &payload) { m_data = payload; }
    // The next read fills a buffer of these with the payload instead of a fresh one. Only the
    // thread that owns them reads; read forgets them.
    void setPayloadBuffers(BufferPool *buffers) { m_payloadBuffers = buffers; }
    QByteArray getData() const { return m_data; }
    void setAdaptType(AdaptType type) { m_adaptType = type; }
    AdaptType getAdaptType() const { return m_adaptType; }
    void setPriority(SendPriority priority) { m_priority = priority; }
    SendPriority getPriority() const { return m_priority; }
    void setCancelFlag(const std::shared_ptr<CancelFlag> &flag) { m_cancelFlag = flag; }
    std::shared_ptr<CancelFlag> getCancelFlag() const { return m_cancelFlag; }
    qint32 getOrder() const { return priorityToOrder(qint32(m_priority)); }
    // Bytes of the body on the wire before encryption.
    qint64 totalSize() const { return qint64(m_data.size()) + headerSize(); }

private:
    // The body header, at out (room for headerSize() bytes); its length.
    int writeHead(char *out) const;

    qint64 m_taskId = 0;
    quint8 m_version = AdaptBodyVersion;
    quint16 m_headerLength = 0;
    qint32 m_timeout = 0;
    bool m_encrypt = false;
    QByteArray m_data;
    AdaptType m_adaptType = AdaptType::None;
    SendPriority m_priority = SendPriority::Request;
    std::shared_ptr<CancelFlag> m_cancelFlag;
    BufferPool *m_payloadBuffers = nullptr;
};

} // namespace Nearfield
