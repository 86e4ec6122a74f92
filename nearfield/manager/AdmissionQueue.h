#pragma once

#include "nearfield/core/TransferSizes_p.h"

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>

#include <deque>
#include <functional>
#include <memory>

namespace Nearfield {

class ClientSocket;

// Accepted connections that wait for a place among their address's unadmitted ones. A waiting
// connection is only its socket, held unread; its admission deadline runs from the moment it
// was accepted, and one still waiting at the deadline is closed. Main thread only.
class AdmissionQueue : public QObject
{
    Q_OBJECT
public:
    explicit AdmissionQueue(QObject *parent = nullptr);
    ~AdmissionQueue() override;

    // The admission deadline: from acceptance to a token shown.
    void setDeadlineMs(int deadlineMs) { m_deadlineMs = deadlineMs; }
    int deadlineMs() const { return m_deadlineMs; }

    // Queues the socket under its address key. False, with nothing queued, when the address
    // already has perAddress waiting or the queue holds total: the caller closes it.
    bool add(const std::shared_ptr<ClientSocket> &socket, const QString &addressKey, int perAddress, int total);
    // The first waiting connection, in the order they came, whose address `hasPlace` grants;
    // its admission time left in *leftMs. Empty when none may go.
    using HasPlace = std::function<bool(const QString &addressKey)>;
    std::shared_ptr<ClientSocket> takeNext(const HasPlace &hasPlace, int *leftMs);
    // Closes every waiting connection.
    void clear();

    int size() const { return int(m_waiting.size()); }
    int countFrom(const QString &addressKey) const;

private:
    struct Waiting
    {
        std::shared_ptr<ClientSocket> socket;
        QString addressKey;
        qint64 acceptedAtMs = 0;
    };

    void onDeadline();
    void armTimer();
    void remove(const ClientSocket *socket);
    static void close(const Waiting &waiting, const QString &why);

    std::deque<Waiting> m_waiting;
    QElapsedTimer m_clock;
    // One timer for the oldest: they all wait the same deadline, so the oldest goes first.
    QTimer m_timer;
    int m_deadlineMs = Deadlines::WatchdogMs;
};

} // namespace Nearfield
