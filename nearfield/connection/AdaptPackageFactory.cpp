#include "nearfield/connection/AdaptPackageFactory.h"

#include "nearfield/connection/BlockAdaptDataPackage.h"
#include "nearfield/core/NearObjectManager_p.h"
#include "nearfield/core/NearfieldLog_p.h"

#include <QDataStream>

namespace Nearfield {

namespace {

// Empty once the pools are closed at shutdown.
template<typename T>
std::shared_ptr<AdaptDataPackage> newBody()
{
    return NearObjectManager::instance()->getFree<T>();
}

} // namespace

AdaptPackageFactory::Result AdaptPackageFactory::createAdaptPackage(ProtocolType headerType, QDataStream &stream,
                                                                    BufferPool *blockBuffers)
{
    Result result;
    quint8 version = 0;
    qint8 type = 0;
    stream >> version >> type;
    if (stream.status() != QDataStream::Ok)
        return result;
    result.type = adaptTypeFromWire(type);

    switch (headerType) {
    case ProtocolType::Ping:
    case ProtocolType::Pong:
    case ProtocolType::Auth:
    case ProtocolType::Ack:
        result.body = newBody<AdaptDataPackage>();
        break;
    case ProtocolType::Common:
        result.body = result.type == AdaptType::StreamBlock ? newBody<BlockAdaptDataPackage>()
                                                            : newBody<AdaptDataPackage>();
        break;
    case ProtocolType::Unknown:
        return result;
    }
    if (!result.body) {
        NF_LOG(QStringLiteral("get free %1 null")
                   .arg(result.type == AdaptType::StreamBlock && headerType == ProtocolType::Common
                            ? QStringLiteral("BlockAdaptDataPackage")
                            : QStringLiteral("AdaptDataPackage")));
        return result;
    }

    result.body->setVersion(version);
    result.body->setAdaptType(result.type);
    if (result.type == AdaptType::StreamBlock && headerType == ProtocolType::Common)
        result.body->setPayloadBuffers(blockBuffers);
    if (!result.body->read(stream))
        result.body.reset();
    return result;
}

AdaptPackageFactory::Result AdaptPackageFactory::createAdaptPackage(ProtocolType headerType, const QByteArray &body,
                                                                    BufferPool *blockBuffers)
{
    QDataStream stream(body);
    return createAdaptPackage(headerType, stream, blockBuffers);
}

std::shared_ptr<BlockAdaptDataPackage> AdaptPackageFactory::createBlockHead(const char *head, qint64 bodyBytes,
                                                                           qint32 *payloadLength)
{
    // Every other body (the requests and answers cut here too) is told apart by its type byte,
    // which follows the one-byte version, before a stream is made for it.
    if (adaptTypeFromWire(qint8(head[1])) != AdaptType::StreamBlock)
        return nullptr;
    const QByteArray bytes = QByteArray::fromRawData(head, BlockBodyHeaderSize);
    QDataStream stream(bytes);
    quint8 version = 0;
    qint8 type = 0;
    stream >> version >> type;
    if (stream.status() != QDataStream::Ok || adaptTypeFromWire(type) != AdaptType::StreamBlock)
        return nullptr;
    auto body = NearObjectManager::instance()->getFree<BlockAdaptDataPackage>();
    if (!body)
        return nullptr;
    body->setVersion(version);
    body->setAdaptType(AdaptType::StreamBlock);
    // A longer body header runs past head and fails the read.
    const qint32 length = body->readHead(stream, bodyBytes);
    if (length < 0)
        return nullptr;
    *payloadLength = length;
    return body;
}

} // namespace Nearfield
