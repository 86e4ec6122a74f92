#include "nearfield/connection/TryConnectTimeoutHandler.h"

namespace Nearfield {

TryConnectTimeoutHandler::TryConnectTimeoutHandler(qint64 queryId)
    : m_queryId(queryId)
{
    m_timer.setParent(this);
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, [this] { Q_EMIT tryConnectTimeout(m_queryId); });
}

void TryConnectTimeoutHandler::start(int ms)
{
    m_timer.start(ms);
}

void TryConnectTimeoutHandler::stop()
{
    m_timer.stop();
}

} // namespace Nearfield
