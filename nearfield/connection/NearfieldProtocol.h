#pragma once

#include "nearfield/core/AdaptType_p.h"
#include "nearfield/core/TransferSizes_p.h"

#include <QMetaType>
#include <QString>
#include <QtGlobal>

// Constants, codes and small helpers of the device-to-device package protocol.
namespace Nearfield {

constexpr quint32 PackageMagic = 0x5B837900;
constexpr quint8 PackageHeaderVersion = 1;
constexpr quint16 PackageHeaderLength = 21;
constexpr quint8 EncryptedMarker = 1;
constexpr quint8 PlainMarker = 2;
constexpr quint8 AdaptBodyVersion = 2;
// The fixed part of every body: version, type, payload length, body header length.
constexpr quint16 AdaptBodyHeaderSize = 8;
constexpr quint16 BlockBodyHeaderSize = 32;
// A frame has to fit whole into the receive buffer before it can be cut out.
constexpr qint64 ReceiveBufferSize = Sizes::ReceiveBufferBytes;
// An enciphered body grows by at most one cipher block of padding.
constexpr qint64 CipherPaddingMaxBytes = 16;
static_assert(ReceiveBufferSize >= PackageHeaderLength + AdaptBodyHeaderSize + BlockBodyHeaderSize
                      + Sizes::FileBlockBytes + CipherPaddingMaxBytes,
              "a whole block's frame must fit the receive buffer");
static_assert(Sizes::SendFrameBufferBytes >= PackageHeaderLength + AdaptBodyHeaderSize + BlockBodyHeaderSize
                      + Sizes::FileBlockBytes + CipherPaddingMaxBytes,
              "a whole block's frame must fit a kept send frame buffer");
static_assert(Sizes::InlineParseBytes >= PackageHeaderLength + AdaptBodyHeaderSize + BlockBodyHeaderSize
                      + Sizes::InlinePackBodyBytes + CipherPaddingMaxBytes,
              "a package packed on the main thread is cut on the main thread too");
static_assert(Sizes::InlineParseBytes < PackageHeaderLength + AdaptBodyHeaderSize + BlockBodyHeaderSize
                      + Sizes::FileBlockBytes,
              "a whole block's frame is past the main thread's cutting");

// Header type, header byte 19.
enum class ProtocolType : qint32 {
    Ping = -3,
    Pong = -2,
    Auth = -1,
    Unknown = 0,
    Common = 1,
    Ack = 2,
};

// Decides the send order of a body; never travels.
enum class SendPriority : qint32 {
    Immediate = -1,
    Control = 0,
    Reply = 1,
    Request = 2,
    Block = 3,
};

// Values from the wire outside the known range read as Unknown.
ProtocolType protocolTypeFromWire(qint32 value);

// Decimal text to a signed 64-bit integer as a formatted stream extraction reads it:
// leading white space skipped, optional sign, digits up to the first non-digit, 0 without digits.
qint64 toInt64(const QString &text);

} // namespace Nearfield

Q_DECLARE_METATYPE(Nearfield::ProtocolType)
Q_DECLARE_METATYPE(Nearfield::SendPriority)
