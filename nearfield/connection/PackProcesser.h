#pragma once

#include <QByteArray>

#include <memory>

namespace Nearfield {

class BasePackage;

// Turns one queued package into the bytes of its frame.
class PackProcesser
{
public:
    virtual ~PackProcesser() = default;
    // Whether the current key may still carry a package that needs authentication.
    virtual bool isValid() = 0;
    virtual bool pack(const std::shared_ptr<BasePackage> &package, QByteArray &output) = 0;
};

} // namespace Nearfield
