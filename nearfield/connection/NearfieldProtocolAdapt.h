#pragma once

#include "nearfield/connection/IProtocolAdapt.h"
#include "nearfield/connection/UnPackProcesser.h"

#include <QObject>

#include <memory>

namespace Nearfield {

// The framing adapter of this protocol. Works on peeks of the bytes it needs and searches
// in place, so neither a small frame nor stray bytes cost a copy of the whole buffer.
class NearfieldProtocolAdapt : public QObject, public IProtocolAdapt
{
    Q_OBJECT
public:
    explicit NearfieldProtocolAdapt(std::unique_ptr<UnPackProcesser> unpacker, QObject *parent = nullptr);
    ~NearfieldProtocolAdapt() override;

    int findMagic(ReceiveBuffer *buffer, qint64 &offset) override;
    qint64 packageSize(ReceiveBuffer *buffer) override;
    std::shared_ptr<BasePackage> unpack(ReceiveBuffer *buffer) override;
    QString name() const override;
    bool mustBeHandledFirst(const BasePackage &package) const override;

    UnPackProcesser *unPackProcesser() const { return m_unpacker.get(); }

private:
    std::unique_ptr<UnPackProcesser> m_unpacker;
    // The frame being unpacked, kept between frames so a frame costs no allocation; file
    // blocks the unpacker reads itself never come here. One connection's adapter runs on its
    // parse thread only; packages copy out what they keep.
    QByteArray m_frame;
    // Stream position (bytes ever consumed from the buffer plus offset) up to which the
    // buffer is known to hold no magic. Parse thread only.
    qint64 m_searchedTo = 0;
};

} // namespace Nearfield
