#pragma once

#include "nearfield/connection/AdaptPackage.h"
#include "nearfield/connection/BasePackage.h"
#include "nearfield/connection/NearfieldProtocol.h"

#include <memory>

namespace Nearfield {

// The package of this protocol: a 21-byte header and an optional body.
class NearfieldPackage : public BasePackage
{
    Q_OBJECT
public:
    explicit NearfieldPackage(QObject *parent = nullptr);
    ~NearfieldPackage() override;

    QString handlerKey() const override;
    qint64 taskId() const override { return m_taskId; }
    void writeHeader(QDataStream &stream, qint32 bodyLength) const override;
    bool readHeader(QDataStream &stream) override;
    // The header's PackageHeaderLength bytes, at out.
    void writeHeader(char *out, qint32 bodyLength) const;
    // The header from the start of a frame of size bytes; false when they do not hold it all.
    bool readHeader(const char *bytes, qint64 size);
    void reset() override;

    void setTaskId(qint64 taskId) { m_taskId = taskId; }
    bool isEncrypted() const { return m_encrypted; }
    void setEncrypted(bool encrypted) { m_encrypted = encrypted; }
    ProtocolType getHeaderType() const { return m_headerType; }
    void setHeaderType(ProtocolType type) { m_headerType = type; }
    quint16 getHeaderLength() const { return m_headerLength; }
    qint32 getBodyLength() const { return m_bodyLength; }
    std::shared_ptr<AdaptPackage> getAdaptPackage() const { return m_body; }
    void setAdaptPackage(const std::shared_ptr<AdaptPackage> &body) { m_body = body; }

private:
    quint32 m_magic = 0;
    quint8 m_headerVersion = 0;
    quint16 m_headerLength = 0;
    qint32 m_bodyLength = 0;
    qint64 m_taskId = 0;
    ProtocolType m_headerType = ProtocolType::Unknown;
    std::shared_ptr<AdaptPackage> m_body;
    bool m_encrypted = true;
};

} // namespace Nearfield
