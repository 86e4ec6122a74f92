#pragma once

#include "nearfield/connection/AdaptDataPackage.h"
#include "nearfield/connection/AdaptPackageFactory.h"
#include "nearfield/connection/BlockAdaptDataPackage.h"
#include "nearfield/connection/NearfieldPackage.h"
#include "nearfield/core/AckInfo_p.h"
#include "nearfield/core/FileDataImpl_p.h"
#include "nearfield/core/NearfieldJson_p.h"

#include <QByteArray>
#include <QDataStream>

#include <memory>

// The 21-byte header of a plain frame whose body is bodyLength bytes long.
inline QByteArray plainHeader(Nearfield::ProtocolType type, qint64 taskId, qint32 bodyLength)
{
    using namespace Nearfield;
    NearfieldPackage package;
    package.setHeaderType(type);
    package.setTaskId(taskId);
    package.setEncrypted(false);
    QByteArray frame;
    QDataStream stream(&frame, QIODevice::WriteOnly);
    package.writeHeader(stream, bodyLength);
    return frame;
}

// A plain frame of the given header type with no body at all: 21 bytes.
inline QByteArray bareFrame(Nearfield::ProtocolType type, qint64 taskId)
{
    return plainHeader(type, taskId, 0);
}

// A plain frame of the given header type carrying body.
inline QByteArray plainBodyFrame(Nearfield::ProtocolType type, qint64 taskId, const Nearfield::AdaptDataPackage &body)
{
    QByteArray bodyBytes;
    QDataStream bodyStream(&bodyBytes, QIODevice::WriteOnly);
    body.write(bodyStream);
    return plainHeader(type, taskId, bodyBytes.size()) + bodyBytes;
}

// A plain frame of the given header type carrying a body of the given type.
inline QByteArray plainFrame(Nearfield::ProtocolType type, qint64 taskId, const QByteArray &payload,
                             Nearfield::AdaptType bodyType = Nearfield::AdaptType::Message)
{
    Nearfield::AdaptDataPackage body;
    body.setAdaptType(bodyType);
    body.setData(payload);
    return plainBodyFrame(type, taskId, body);
}

// One block of a file, plain, as this library's sender frames it.
inline QByteArray blockFrame(qint64 taskId, const QString &fileId, const QString &ownerId, qint64 offset,
                             const QByteArray &bytes)
{
    using namespace Nearfield;
    BlockAdaptDataPackage body;
    NearFileInfo header;
    header.fileId = fileId;
    header.ownerId = ownerId;
    header.fileOffset = offset;
    body.setFileInfo(header);
    body.setAdaptType(AdaptType::StreamBlock);
    body.setData(bytes);
    return plainBodyFrame(ProtocolType::Common, taskId, body);
}

// A plain request for a new download of the file the record announces, as a sender asks.
inline QByteArray fileRequestFrame(qint64 taskId, const Nearfield::NearFileInfo &info)
{
    Nearfield::FileDataImpl request;
    request.setFileInfo(info);
    request.setEventData(QStringLiteral("from a raw peer"));
    return plainFrame(Nearfield::ProtocolType::Common, taskId, request.toJsonBytes(), Nearfield::AdaptType::StreamInfo);
}

// A plain message frame as this library sends it.
inline QByteArray messageFrame(qint64 taskId, const QByteArray &payload)
{
    return plainFrame(Nearfield::ProtocolType::Common, taskId, payload);
}

// A plain acknowledgement (version 2, no error) of the package taskId whose body was bodyType.
inline QByteArray ackFrame(qint64 taskId, Nearfield::AdaptType bodyType, qint32 code, qint32 error = 0)
{
    Nearfield::AckInfo ack;
    ack.ver = 2;
    ack.code = code;
    ack.error = error;
    return plainFrame(Nearfield::ProtocolType::Ack, taskId, Nearfield::buildAckJson(ack), bodyType);
}

inline QByteArray pingFrame(qint64 taskId)
{
    return bareFrame(Nearfield::ProtocolType::Ping, taskId);
}

// Splits the bytes a peer sends into whole frames; the bodies of plain ones are read.
struct FrameReader
{
    void append(const QByteArray &bytes) { pending.append(bytes); }

    // The next whole frame, or none while it has not all arrived.
    std::shared_ptr<Nearfield::NearfieldPackage> next()
    {
        using namespace Nearfield;
        if (pending.size() < PackageHeaderLength)
            return {};
        auto package = std::make_shared<NearfieldPackage>();
        QDataStream stream(pending);
        if (!package->readHeader(stream))
            return {};
        const qint64 total = qint64(package->getHeaderLength()) + package->getBodyLength();
        if (pending.size() < total)
            return {};
        if (!package->isEncrypted() && package->getBodyLength() > 0) {
            const QByteArray body = pending.mid(package->getHeaderLength(), package->getBodyLength());
            package->setAdaptPackage(AdaptPackageFactory::createAdaptPackage(package->getHeaderType(), body).body);
        }
        pending.remove(0, int(total));
        return package;
    }

    QByteArray pending;
};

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
