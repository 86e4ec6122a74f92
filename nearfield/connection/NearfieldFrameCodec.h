#pragma once

#include <QByteArray>
#include <QString>

namespace Nearfield {

// Where a frame starts and how long it is, from bytes alone; knows nothing of sockets.
class NearfieldFrameCodec
{
public:
    enum MagicResult {
        MagicFound = 0,   // offset holds the number of bytes before the magic
        MagicMissing = 1, // the bytes do not contain the magic
        MagicWait = 2,    // fewer than 4 bytes
    };

    struct FrameSize
    {
        enum Status {
            Ready,         // size holds the whole frame's length
            NeedMore,      // the header is not complete yet
            ProtocolError, // this frame can never be received: drop the connection
        };
        Status status = NeedMore;
        qint64 size = 0;
        QString error;
    };

    static QByteArray magicBytes();
    static MagicResult findMagic(const QByteArray &bytes, qint64 &offset);
    // header: the buffered bytes from the magic on; only the first 21 are looked at.
    static FrameSize frameSize(const QByteArray &header, qint64 maxFrameSize);
};

} // namespace Nearfield
