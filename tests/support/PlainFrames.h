#pragma once

#include "nearfield/connection/AdaptDataPackage.h"
#include "nearfield/connection/AdaptPackageFactory.h"
#include "nearfield/connection/BlockAdaptDataPackage.h"
#include "nearfield/connection/NearfieldPackage.h"

#include <QByteArray>
#include <QDataStream>

#include <memory>

// A plain message frame as this library sends it.
inline QByteArray messageFrame(qint64 taskId, const QByteArray &payload)
{
    using namespace Nearfield;
    AdaptDataPackage body;
    body.setAdaptType(AdaptType::Message);
    body.setData(payload);
    QByteArray bodyBytes;
    QDataStream bodyStream(&bodyBytes, QIODevice::WriteOnly);
    body.write(bodyStream);

    NearfieldPackage package;
    package.setHeaderType(ProtocolType::Common);
    package.setTaskId(taskId);
    package.setEncrypted(false);
    QByteArray frame;
    QDataStream stream(&frame, QIODevice::WriteOnly);
    package.writeHeader(stream, bodyBytes.size());
    return frame + bodyBytes;
}

// A frame that is a header alone, as a peer's bare ping or a malformed package.
inline QByteArray bareFrame(Nearfield::ProtocolType type, qint64 taskId)
{
    using namespace Nearfield;
    NearfieldPackage package;
    package.setHeaderType(type);
    package.setTaskId(taskId);
    package.setEncrypted(false);
    QByteArray frame;
    QDataStream stream(&frame, QIODevice::WriteOnly);
    package.writeHeader(stream, 0);
    return frame;
}

inline QByteArray pingFrame(qint64 taskId)
{
    return bareFrame(Nearfield::ProtocolType::Ping, taskId);
}

// Unpacks a plain frame the way the real unpacker does, without ciphers: what fake unpackers in
// the tests hand back.
inline bool unpackPlainFrame(const QByteArray &input, const std::shared_ptr<Nearfield::BasePackage> &package)
{
    using namespace Nearfield;
    auto nearPackage = std::dynamic_pointer_cast<NearfieldPackage>(package);
    QDataStream stream(input);
    if (!nearPackage || !nearPackage->readHeader(stream))
        return false;
    if (nearPackage->getBodyLength() < 1)
        return true;
    const QByteArray body = input.mid(PackageHeaderLength, nearPackage->getBodyLength());
    nearPackage->setAdaptPackage(AdaptPackageFactory::createAdaptPackage(nearPackage->getHeaderType(), body).body);
    return true;
}

// A body of the given type; a block body carries a file record with large and negative ids.
inline std::shared_ptr<Nearfield::AdaptDataPackage> makeBody(Nearfield::AdaptType type, const QByteArray &payload,
                                                             bool block)
{
    using namespace Nearfield;
    std::shared_ptr<AdaptDataPackage> body;
    if (block) {
        auto blockBody = std::make_shared<BlockAdaptDataPackage>();
        NearFileInfo info;
        info.ownerId = QStringLiteral("4611686018427387904");
        info.fileId = QStringLiteral("-12");
        info.fileOffset = 1536000;
        blockBody->setFileInfo(info);
        body = blockBody;
    } else {
        body = std::make_shared<AdaptDataPackage>();
    }
    body->setAdaptType(type);
    body->setData(payload);
    return body;
}
