#include "nearfield/connection/PostMainThreadObject.h"

namespace Nearfield {

PostMainThreadObject::PostMainThreadObject(QObject *parent)
    : QObject(parent)
{
}

PostMainThreadObject::~PostMainThreadObject() = default;

} // namespace Nearfield
