#pragma once

#include <nearfield/nearfield_export.h>

#include <QString>

namespace Nearfield {

// Base of every delegate the host registers with the handler registry; the registry files a
// delegate under the name it reports.
class NEARFIELD_EXPORT IMeridelHandlerDelegate
{
public:
    IMeridelHandlerDelegate() = default;
    IMeridelHandlerDelegate(const IMeridelHandlerDelegate &) = default;
    IMeridelHandlerDelegate &operator=(const IMeridelHandlerDelegate &) = default;
    virtual ~IMeridelHandlerDelegate();

    virtual QString getName() const = 0;
};

} // namespace Nearfield
