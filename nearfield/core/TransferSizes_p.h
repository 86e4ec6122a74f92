#pragma once

#include <QtGlobal>

// The sizes the wire and the transfer share, in one place. Those that depend on each other are
// tied by static_asserts here and where the frame layout is known (NearfieldProtocol.h).
namespace Nearfield {
namespace Sizes {

// The payload of one file block as a sender cuts it and a receiver expects it.
constexpr qint64 FileBlockBytes = 512000;

// The partial digest (check type 1) is the MD5 of the first and last PartialDigestPartBytes
// of a file larger than PartialDigestWholeFileBytes, of the whole file otherwise. Peers and
// resume records compute the same digest, so it is fixed: it must never follow the block size.
constexpr qint64 PartialDigestPartBytes = 512000;
constexpr qint64 PartialDigestWholeFileBytes = 2 * PartialDigestPartBytes;

// One read of the block reader fills a whole block: a smaller buffer makes every full block a
// short read.
constexpr qint64 BlockReadBufferBytes = FileBlockBytes;
// The receiver keeps payload buffers of one block each.
constexpr qint64 ReceivedBlockBufferBytes = FileBlockBytes;
// A whole frame has to fit into the receive buffer before it can be cut out.
constexpr qint64 ReceiveBufferBytes = 1048576;
// The whole-file digest reads this much at a time.
constexpr qint64 DigestReadBufferBytes = 5120000;

static_assert(PartialDigestPartBytes == 512000, "the partial digest is part of the wire and the resume records");
static_assert(BlockReadBufferBytes >= FileBlockBytes, "a block read must take a whole block");
static_assert(ReceivedBlockBufferBytes >= FileBlockBytes, "a kept buffer must take a whole block");
static_assert(ReceiveBufferBytes > FileBlockBytes, "a block's frame must fit the receive buffer");

} // namespace Sizes
} // namespace Nearfield
