#include "nearfield/connection/BasePackage.h"

namespace Nearfield {

BasePackage::BasePackage(QObject *parent)
    : QObject(parent)
{
}

BasePackage::~BasePackage() = default;

void BasePackage::reset()
{
    m_needAuth = true;
    m_cancelFlag.reset();
    m_receiveTime = 0;
}

} // namespace Nearfield
