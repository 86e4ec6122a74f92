#pragma once

#include "nearfield/core/ThreadTask_p.h"

#include <QMap>
#include <QObject>
#include <QString>
#include <QVariant>

#include <memory>

namespace Discover {
class DiscoverController;
}

namespace Nearfield {

class CommonSignalObject;
class NearfieldObserverCenter;
class SeedCreator;
class ThreadPoolManager;
class SocketServerService;
class NearfieldHandlerManager;
class ConnectChannel;

class NearfieldManagerImpl : public QObject, public std::enable_shared_from_this<NearfieldManagerImpl>
{
    Q_OBJECT
public:
    NearfieldManagerImpl();
    ~NearfieldManagerImpl() override;

    void init(const QMap<QString, QVariant> &settings);
    void unInit();
    bool isInited() const { return m_inited; }
    // True once unInit ran: work that would start now could never report.
    bool isShutDown() const { return m_shutDown; }

    void disconnectAllSignal();
    // Runs the task now on the main thread, otherwise posts it there.
    void runInMainThread(const ThreadTask &task);

    std::shared_ptr<NearfieldObserverCenter> getObserverCenter() const { return m_observerCenter; }
    std::shared_ptr<SeedCreator> getSeedCreator() const { return m_seedCreator; }
    std::shared_ptr<ThreadPoolManager> getThreadPoolManager() const { return m_threadPoolManager; }
    std::shared_ptr<NearfieldHandlerManager> getHandlerManager() const { return m_handlerManager; }
    std::shared_ptr<Discover::DiscoverController> getDiscoverController() const { return m_discoverController; }
    QMap<QString, QVariant> initParams() const { return m_initParams; }

    quint16 startServer(quint16 port);
    void stopServer(quint16 port);
    void stopAllService();
    bool isServerRunning(quint16 port) const;
    QString getUsingIp() const;

    // Public operations that would start work refuse once unInit ran: no id is handed out
    // for work that could never report.
    bool canStartWork(const char *function) const;

public Q_SLOTS:
    void onPostTask(std::weak_ptr<QObject> target, ThreadTask task);

private:
    bool m_inited = false;
    bool m_shutDown = false;
    std::shared_ptr<NearfieldObserverCenter> m_observerCenter;
    std::unique_ptr<CommonSignalObject> m_signalObject;
    std::shared_ptr<SeedCreator> m_seedCreator;
    std::shared_ptr<ThreadPoolManager> m_threadPoolManager;
    std::unique_ptr<SocketServerService> m_socketServerService;
    QMap<QString, std::shared_ptr<ConnectChannel>> m_channelMap;
    QMap<QString, QVariant> m_initParams;
    QString m_userId;
    QString m_zefSid;
    QString m_extraInfo;
    QString m_downloadPath;
    std::shared_ptr<NearfieldHandlerManager> m_handlerManager;
    std::shared_ptr<Discover::DiscoverController> m_discoverController;
};

} // namespace Nearfield
