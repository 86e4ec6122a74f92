// One input is a stream of received bytes: the first byte picks the key's cipher, the rest
// goes through framing and unpacking as a connection would receive it.
#include "nearfield/connection/AdaptDataPackage.h"
#include "nearfield/connection/AdaptPackageFactory.h"
#include "nearfield/connection/NearfieldPackage.h"
#include "nearfield/connection/NearfieldProtocolAdapt.h"
#include "nearfield/connection/NearfieldUnPackProcesser.h"
#include "nearfield/connection/ReceiveBuffer.h"

#include <QCoreApplication>
#include <QLoggingCategory>

#include <cstdint>
#include <cstdlib>

using namespace Nearfield;

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    static QCoreApplication app(*argc, *argv);
    QLoggingCategory::setFilterRules(QStringLiteral("meridel_nearfield.info=false"));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    TokenInfo token;
    token.type = 1 + data[0] % 3;
    token.secretKey = token.type == CodecTripleDesEcb ? QStringLiteral("0123456789abcdefghijklmn")
                                                      : QStringLiteral("0123456789abcdef");
    token.expire = 86400000;
    const QByteArray stream(reinterpret_cast<const char *>(data) + 1, int(size - 1));

    auto *unpacker = new NearfieldUnPackProcesser();
    unpacker->setKey(token);
    NearfieldProtocolAdapt adapt{std::unique_ptr<UnPackProcesser>(unpacker)};
    ReceiveBuffer buffer(4096);
    for (int at = 0; at < stream.size();) {
        at += int(buffer.append(stream.mid(at, 1 + (data[0] >> 2) * 16)));
        for (;;) {
            qint64 offset = -1;
            const int magic = adapt.findMagic(&buffer, offset);
            if (magic == 2)
                break;
            if (magic == 1) {
                buffer.clear();
                break;
            }
            if (offset < 0 || offset > buffer.size())
                abort();
            buffer.skip(offset);
            const qint64 frame = adapt.packageSize(&buffer);
            if (frame < 0)
                return 0;
            if (frame > buffer.capacity())
                abort();
            if (frame == 0 || buffer.size() < frame)
                break;
            const auto package = std::dynamic_pointer_cast<NearfieldPackage>(adapt.unpack(&buffer));
            const auto body = package ? std::dynamic_pointer_cast<AdaptDataPackage>(package->getAdaptPackage()) : nullptr;
            if (body && body->getData().size() > frame)
                abort();
            buffer.skip(frame);
        }
        if (buffer.isFull())
            return 0;
    }
    // The same bytes as one body of each header type.
    for (int type = 0; type <= 4; ++type)
        AdaptPackageFactory::createAdaptPackage(ProtocolType(type), stream);
    return 0;
}
