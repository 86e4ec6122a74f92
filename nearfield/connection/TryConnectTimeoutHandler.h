#pragma once

#include <QObject>
#include <QTimer>

namespace Nearfield {

// The time limit of one connection query: a single shot that names its query.
class TryConnectTimeoutHandler : public QObject
{
    Q_OBJECT
public:
    explicit TryConnectTimeoutHandler(qint64 queryId);

    void start(int ms);
    void stop();
    bool isActive() const { return m_timer.isActive(); }
    qint64 getQueryId() const { return m_queryId; }

Q_SIGNALS:
    void tryConnectTimeout(qint64 queryId);

private:
    QTimer m_timer;
    qint64 m_queryId = 0;
};

} // namespace Nearfield
