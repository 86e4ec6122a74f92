#pragma once

#include <QByteArray>

#include <memory>

namespace Nearfield {

class BasePackage;

// Turns the bytes of one received frame back into a package.
class UnPackProcesser
{
public:
    virtual ~UnPackProcesser() = default;
    // input holds one frame, header first; nothing beyond it may be read.
    virtual bool unPack(const QByteArray &input, const std::shared_ptr<BasePackage> &package) = 0;
};

} // namespace Nearfield
