#include "nearfield/connection/AdaptPackage.h"

namespace Nearfield {

AdaptPackage::AdaptPackage(QObject *parent)
    : QObject(parent)
{
}

AdaptPackage::~AdaptPackage() = default;

} // namespace Nearfield
