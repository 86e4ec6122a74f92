#include "nearfield/connection/NearfieldProtocolAdapt.h"

#include "nearfield/connection/NearfieldFrameCodec.h"
#include "nearfield/connection/NearfieldPackage.h"
#include "nearfield/connection/NearfieldProtocol.h"
#include "nearfield/connection/ReceiveBuffer.h"
#include "nearfield/core/NearObjectManager_p.h"
#include "nearfield/core/NearfieldKeys_p.h"
#include "nearfield/core/NearfieldLog_p.h"

#include <algorithm>

namespace Nearfield {

namespace {

constexpr qint64 MagicSize = 4;

} // namespace

NearfieldProtocolAdapt::NearfieldProtocolAdapt(std::unique_ptr<UnPackProcesser> unpacker, QObject *parent)
    : QObject(parent)
    , m_unpacker(std::move(unpacker))
{
}

NearfieldProtocolAdapt::~NearfieldProtocolAdapt() = default;

int NearfieldProtocolAdapt::findMagic(ReceiveBuffer *buffer, qint64 &offset)
{
    if (!buffer)
        return NearfieldFrameCodec::MagicWait;
    const qint64 size = buffer->size();
    if (size < MagicSize)
        return NearfieldFrameCodec::MagicWait;
    // Searched in place, and never again over bytes an earlier search has already passed: a
    // peer that puts stray bytes before every frame costs no more than one with clean frames.
    const qint64 consumed = buffer->consumed();
    const qint64 from = std::max<qint64>(0, m_searchedTo - consumed);
    const qint64 index = buffer->indexOf(NearfieldFrameCodec::magicBytes(), from);
    if (index < 0) {
        // The last bytes may be the start of a magic that is still arriving.
        m_searchedTo = consumed + std::max(from, size - (MagicSize - 1));
        return NearfieldFrameCodec::MagicMissing;
    }
    m_searchedTo = consumed + index;
    offset = index;
    return NearfieldFrameCodec::MagicFound;
}

qint64 NearfieldProtocolAdapt::packageSize(ReceiveBuffer *buffer)
{
    if (!buffer || buffer->size() < PackageHeaderLength)
        return 0;
    const NearfieldFrameCodec::FrameSize frame =
        NearfieldFrameCodec::frameSize(buffer->peek(0, PackageHeaderLength), buffer->capacity());
    switch (frame.status) {
    case NearfieldFrameCodec::FrameSize::Ready:
        return frame.size;
    case NearfieldFrameCodec::FrameSize::NeedMore:
        return 0;
    case NearfieldFrameCodec::FrameSize::ProtocolError:
        NF_LOG(QStringLiteral("protocol error: %1").arg(frame.error));
        return ProtocolError;
    }
    return ProtocolError;
}

std::shared_ptr<BasePackage> NearfieldProtocolAdapt::unpack(ReceiveBuffer *buffer)
{
    if (!buffer)
        return nullptr;
    const qint64 size = packageSize(buffer);
    if (size <= 0)
        return nullptr;
    std::shared_ptr<NearfieldPackage> package = NearObjectManager::instance()->getFree<NearfieldPackage>();
    if (!package) {
        NF_LOG(QStringLiteral("get free NearfieldPackage null"));
        return nullptr;
    }
    if (m_unpacker && m_unpacker->unPackBlock(*buffer, size, package) != UnPackProcesser::BlockResult::NotTaken)
        return package;
    // Only the frame's own bytes go to the unpacker; what follows is the next frame.
    m_frame.resize(int(size));
    m_frame.resize(int(buffer->peek(0, m_frame.data(), size)));
    if (m_unpacker)
        m_unpacker->unPack(m_frame, package);
    return package;
}

QString NearfieldProtocolAdapt::name() const
{
    return Keys::NearFieldProtocolName;
}

bool NearfieldProtocolAdapt::mustBeHandledFirst(const BasePackage &package) const
{
    // The peer may encipher with the new key right behind its answer, in the same read.
    const auto *nearfieldPackage = dynamic_cast<const NearfieldPackage *>(&package);
    return nearfieldPackage && nearfieldPackage->getHeaderType() == ProtocolType::Auth;
}

} // namespace Nearfield
