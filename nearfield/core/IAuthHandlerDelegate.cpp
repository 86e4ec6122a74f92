#include "nearfield/core/IAuthHandlerDelegate.h"

#include "nearfield/core/NearfieldKeys_p.h"

namespace Nearfield {

IAuthHandlerDelegate::~IAuthHandlerDelegate() = default;

QString IAuthHandlerDelegate::getName() const
{
    return Keys::AuthHandler;
}

} // namespace Nearfield
