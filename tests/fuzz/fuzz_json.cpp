// One input is a JSON body from a peer, given to every reader of peer JSON.
#include "nearfield/connection/TokenInfo.h"
#include "nearfield/core/FileDataImpl_p.h"
#include "nearfield/core/MessageDataImpl_p.h"
#include "nearfield/core/NearfieldJson_p.h"

#include <QCoreApplication>

#include <cstdint>

using namespace Nearfield;

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    static QCoreApplication app(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Borrowed, as the fuzzer's buffer is: a reader that runs past the given bytes is caught.
    const QByteArray input = QByteArray::fromRawData(reinterpret_cast<const char *>(data), int(size));
    AckInfo ack;
    parseAckJson(input, &ack);
    AuthInfo auth;
    parseAuthJson(input, &auth);
    NearFileInfo info;
    parseFileInfoJson(input, &info);
    MessageDataImpl message;
    message.fromJsonBytes(input);
    FileDataImpl file;
    file.fromJsonBytes(input);
    QVariantMap map;
    if (parseVariantMapJson(input, &map)) {
        TokenInfo token;
        parseTokenInfo(map, &token);
    }
    return 0;
}
