#pragma once

#include "nearfield/connection/AdaptDataPackage.h"
#include "nearfield/connection/NearfieldProtocol.h"

#include <QByteArray>

#include <memory>

class QDataStream;

namespace Nearfield {

class BlockAdaptDataPackage;

// Builds the body class that a received package's header type and body type call for.
class AdaptPackageFactory
{
public:
    struct Result
    {
        AdaptType type = AdaptType::None; // as read, normalised
        std::shared_ptr<AdaptDataPackage> body; // empty: no body, or an unusable one
    };

    // The stream must hold exactly the body's bytes (deciphered when it was enciphered). The
    // payload of a file block goes into one of blockBuffers when they are given.
    static Result createAdaptPackage(ProtocolType headerType, QDataStream &stream,
                                     BufferPool *blockBuffers = nullptr);
    static Result createAdaptPackage(ProtocolType headerType, const QByteArray &body,
                                     BufferPool *blockBuffers = nullptr);
    // A file block's body from the first BlockBodyHeaderSize bytes of its plain body (head),
    // for a caller that reads the payload itself: empty unless head is a block's whose payload
    // starts right behind it and, with bodyBytes the body's whole length, lies inside it. The
    // body has no payload yet; payloadLength gets its length.
    static std::shared_ptr<BlockAdaptDataPackage> createBlockHead(const char *head, qint64 bodyBytes,
                                                                  qint32 *payloadLength);
};

} // namespace Nearfield
