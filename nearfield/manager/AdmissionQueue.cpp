#include "nearfield/manager/AdmissionQueue.h"

#include "nearfield/connection/ClientSocket.h"
#include "nearfield/core/NearfieldLog_p.h"

#include <algorithm>

namespace Nearfield {

AdmissionQueue::AdmissionQueue(QObject *parent)
    : QObject(parent)
{
    m_clock.start();
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, &AdmissionQueue::onDeadline);
}

AdmissionQueue::~AdmissionQueue()
{
    clear();
}

bool AdmissionQueue::add(const std::shared_ptr<ClientSocket> &socket, const QString &addressKey, int perAddress,
                         int total)
{
    if (!socket || size() >= total || countFrom(addressKey) >= perAddress)
        return false;
    socket->setReadingHeld(true);
    // A peer that gives up while it waits frees its place at once.
    const ClientSocket *raw = socket.get();
    connect(socket.get(), &ClientSocket::sigDisConnected, this, [this, raw] { remove(raw); });
    m_waiting.push_back(Waiting{socket, addressKey, m_clock.elapsed()});
    armTimer();
    return true;
}

std::shared_ptr<ClientSocket> AdmissionQueue::takeNext(const HasPlace &hasPlace, int *leftMs)
{
    const auto found = std::find_if(m_waiting.begin(), m_waiting.end(),
                                    [&hasPlace](const Waiting &waiting) { return hasPlace(waiting.addressKey); });
    if (found == m_waiting.end())
        return {};
    const Waiting taken = *found;
    m_waiting.erase(found);
    taken.socket->disconnect(this);
    taken.socket->setReadingHeld(false);
    if (leftMs)
        *leftMs = int(std::max<qint64>(1, m_deadlineMs - (m_clock.elapsed() - taken.acceptedAtMs)));
    armTimer();
    return taken.socket;
}

void AdmissionQueue::clear()
{
    m_timer.stop();
    const std::deque<Waiting> waiting = std::exchange(m_waiting, {});
    for (const Waiting &entry : waiting)
        close(entry, QStringLiteral("queue closed"));
}

int AdmissionQueue::countFrom(const QString &addressKey) const
{
    return int(std::count_if(m_waiting.begin(), m_waiting.end(),
                             [&addressKey](const Waiting &waiting) { return waiting.addressKey == addressKey; }));
}

void AdmissionQueue::onDeadline()
{
    const qint64 now = m_clock.elapsed();
    while (!m_waiting.empty() && now - m_waiting.front().acceptedAtMs >= m_deadlineMs) {
        const Waiting expired = m_waiting.front();
        m_waiting.pop_front();
        close(expired, QStringLiteral("not admitted within %1 ms while waiting for a place").arg(m_deadlineMs));
    }
    armTimer();
}

void AdmissionQueue::armTimer()
{
    if (m_waiting.empty()) {
        m_timer.stop();
        return;
    }
    const qint64 left = m_deadlineMs - (m_clock.elapsed() - m_waiting.front().acceptedAtMs);
    m_timer.start(int(std::max<qint64>(0, left)));
}

void AdmissionQueue::remove(const ClientSocket *socket)
{
    const auto found = std::find_if(m_waiting.begin(), m_waiting.end(),
                                    [socket](const Waiting &waiting) { return waiting.socket.get() == socket; });
    if (found == m_waiting.end())
        return;
    NF_LOG(QStringLiteral("waiting connection closed by the peer, ip = %1 port = %2")
               .arg(found->socket->peerAddress())
               .arg(found->socket->peerPort()));
    // Held until the loop is back: we are inside the socket's own signal.
    const std::shared_ptr<ClientSocket> keep = found->socket;
    keep->disconnect(this);
    m_waiting.erase(found);
    armTimer();
}

void AdmissionQueue::close(const Waiting &waiting, const QString &why)
{
    NF_LOG(QStringLiteral("%1, closing ip = %2 port = %3")
               .arg(why, waiting.socket->peerAddress())
               .arg(waiting.socket->peerPort()));
    waiting.socket->disconnect();
    waiting.socket->abort();
}

} // namespace Nearfield
