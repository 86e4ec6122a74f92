#include "nearfield/manager/NearfieldManagerImpl.h"

#include "discover/DiscoverController.h"
#include "discover/DiscoverControllerImpl_p.h"

#include "nearfield/connection/AuthCheckRateLimiter.h"
#include "nearfield/connection/BasePackage.h"
#include "nearfield/connection/CommonBodyHandlers.h"
#include "nearfield/connection/ConnectChannel.h"
#include "nearfield/connection/ListenerConnectHelper.h"
#include "nearfield/connection/SocketServerService.h"
#include "nearfield/core/AckInfo_p.h"
#include "nearfield/core/AuthInfo_p.h"
#include "nearfield/core/CommonSignalObject_p.h"
#include "nearfield/core/DeleteLater_p.h"
#include "nearfield/core/FileCallback_p.h"
#include "nearfield/core/FileTransferReply.h"
#include "nearfield/core/MainThread_p.h"
#include "nearfield/core/MessageReply.h"
#include "nearfield/core/NearDataCacheManager_p.h"
#include "nearfield/core/NearFileInfo_p.h"
#include "nearfield/core/NearObjectManager_p.h"
#include "nearfield/core/NearfieldEnums.h"
#include "nearfield/core/NearfieldHandlerManager.h"
#include "nearfield/core/NearfieldKeys_p.h"
#include "nearfield/core/NearfieldLog_p.h"
#include "nearfield/core/NearfieldObserverCenter_p.h"
#include "nearfield/core/SeedCreator_p.h"
#include "nearfield/core/SocketReply.h"
#include "nearfield/core/ThreadPoolManager_p.h"
#include "nearfield/manager/AdmissionQueue.h"
#include "nearfield/core/UsingIpHelper_p.h"
#include "nearfield/transfer/DownloadBudget.h"
#include "nearfield/transfer/FileInfoProcess.h"
#include "nearfield/transfer/ReceivingTaskHandler.h"
#include "platform/zentrix/Zentrix.h"

#include <QHostAddress>
#include <QVector>

#include <thread>


namespace Nearfield {

NearfieldManagerImpl::NearfieldManagerImpl()
    : m_signalObject(std::make_unique<CommonSignalObject>())
    , m_checkLimiter(std::make_shared<AuthCheckRateLimiter>(m_limits.maxChecksPerAddress, m_limits.checkWindowMs))
    , m_downloadBudget(std::make_shared<DownloadBudget>(m_limits.maxOpenDownloads, m_limits.maxOpenDownloadsPerAddress))
    , m_commonBodyHandlers(ReceivingTaskHandler::makeBodyHandlers())
{
    qRegisterMetaType<ThreadTask>("ThreadTask");
    qRegisterMetaType<AuthInfo>("AuthInfo");
    registerNearFileInfoMetaType();
    qRegisterMetaType<AckInfo>("AckInfo");
    qRegisterMetaType<AckRespondCode>("AckRespondCode");
    qRegisterMetaType<TransferFileResult>("TransferFileResult");
    qRegisterMetaType<TransferFileStatus>("TransferFileStatus");
    qRegisterMetaType<FileCallback>("FileCallback");
    qRegisterMetaType<SocketReply>("SocketReply");
    qRegisterMetaType<FileTransferReply>("FileTransferReply");
    qRegisterMetaType<MessageReply>("MessageReply");
    qRegisterMetaType<std::shared_ptr<BasePackage>>("std::shared_ptr<BasePackage>");
    qRegisterMetaType<std::shared_ptr<BasePackage>>("std::shared_ptr<BasePackage>const&");
    qRegisterMetaType<std::weak_ptr<QObject>>("std::weak_ptr<QObject>");
    qRegisterMetaType<std::weak_ptr<QObject>>("std::weak_ptr<QObject>const&");
}

NearfieldManagerImpl::~NearfieldManagerImpl()
{
    disconnectAllSignal();
}

void NearfieldManagerImpl::init(const QMap<QString, QVariant> &settings)
{
    if (m_inited)
        return;
    zentrix::Zentrix::init();
    m_initParams = settings;
    NearDataCacheManager::instance()->setData(settings);
    // Said once here: otherwise a typo in the key is found only when a recovery finds nothing.
    if (settings.contains(Keys::ResumeFileKey) && NearDataCacheManager::instance()->resumeFileKey().isEmpty())
        NF_LOG(QStringLiteral("setting ResumeFileKey is not 32 hexadecimal characters: no resume files are written"));
    getMainThreadId();
    // The pools live on the thread that first asks for them: make that the main thread.
    NearObjectManager::instance();

    connect(m_signalObject.get(), &CommonSignalObject::postTask, this, &NearfieldManagerImpl::onPostTask);
    NF_LOG(QStringLiteral("init signal"));

    m_seedCreator = std::make_shared<SeedCreator>();
    m_seedCreator->setSeed(quint16(QHostAddress(UsingIpHelper::getCurrentUsingIp()).toIPv4Address() & 0xffff));
    NF_LOG(QStringLiteral("init seed creator"));

    m_listenerConnectHelper = std::make_unique<ListenerConnectHelper>(std::weak_ptr<IConnectTarget>(shared_from_this()));

    m_observerCenter = makeDeleteLaterShared(new NearfieldObserverCenter());
    connect(m_observerCenter.get(), &NearfieldObserverCenter::socketConnectStateChange, this,
            &NearfieldManagerImpl::onChannelConnectStateChange);
    NF_LOG(QStringLiteral("init observer center"));

    m_threadPoolManager = std::make_shared<ThreadPoolManager>();
    // Shared by every channel: the threads stay a few per core, however many peers connect.
    m_threadPoolManager->initShared(0);
    NF_LOG(QStringLiteral("init thread pool"));

    m_admissionQueue = std::make_unique<AdmissionQueue>();
    m_admissionQueue->setDeadlineMs(m_limits.watchdogIntervalMs);
    connect(&m_idleSweep, &QTimer::timeout, this, &NearfieldManagerImpl::closeIdleChannels);
    restartIdleSweep();

    m_socketServerService = std::make_unique<SocketServerService>();
    connect(m_socketServerService.get(), &SocketServerService::newClientConnect, this,
            &NearfieldManagerImpl::onNewClientConnect);
    NF_LOG(QStringLiteral("init socket servers"));

    // Several files' digests at once: a file's digest hashes about 1 MB at memory speed, far
    // slower than its bytes cross the link.
    QVector<std::shared_ptr<NearfieldThread>> digestWorkers;
    const int digestCount = FileInfoProcess::digestWorkersFor(std::thread::hardware_concurrency());
    for (int i = 0; i < digestCount; ++i)
        digestWorkers.append(m_threadPoolManager->getThread(WorkerRole::Digest));
    m_fileInfoProcess = makeDeleteLaterShared(new FileInfoProcess(m_threadPoolManager->getThread(), digestWorkers));
    NF_LOG(QStringLiteral("init file info process"));

    m_handlerManager = std::make_shared<NearfieldHandlerManager>();
    setProperty(Keys::HandlerManager.toLatin1().constData(), QVariant::fromValue(m_handlerManager.get()));
    m_discoverController = std::make_shared<Discover::DiscoverController>();
    makeTransferOwners();
    sweepUnwrittenDownloads();
    m_inited = true;
}

void NearfieldManagerImpl::unInit()
{
    if (!meets(__PRETTY_FUNCTION__, NeedInit | NeedMainThread))
        return;
    NF_LOG(QString());
    m_shutDown = true;
    disconnectAllSignal();
    if (m_socketServerService)
        m_socketServerService->stopAll();
    m_idleSweep.stop();
    if (m_admissionQueue)
        m_admissionQueue->clear();
    // Channels go before the pools close: their teardown still takes pooled replies.
    closeChannels();
    // Searches and services stop with their goodbyes and the discovery thread ends here: a
    // controller the host still holds does nothing from now on.
    if (m_discoverController && m_discoverController->m_impl)
        m_discoverController->m_impl->shutdown(true);
    NearObjectManager::instance()->unInit();
    if (m_threadPoolManager)
        m_threadPoolManager->release();
    zentrix::Zentrix::deinit();
    NF_LOG(QStringLiteral("uninit"));
}

bool NearfieldManagerImpl::meets(const char *function, int needs) const
{
    const bool running = (needs & NeedRunning) == NeedRunning;
    if (((needs & NeedInit) && !m_inited) || (running && m_shutDown)) {
        writeNearfieldLog(qualifiedFunctionName(function), QStringLiteral("didn't init yet"));
        return false;
    }
    if ((needs & NeedMainThread) && !isMainThread()) {
        writeNearfieldLog(qualifiedFunctionName(function), QStringLiteral("must run in main thread"));
        return false;
    }
    return true;
}

void NearfieldManagerImpl::disconnectAllSignal()
{
    NF_LOG(QString());
    if (m_signalObject)
        m_signalObject->disconnect();
    if (m_observerCenter)
        m_observerCenter->disconnect();
    if (m_socketServerService)
        m_socketServerService->disconnect();
}

void NearfieldManagerImpl::runInMainThread(const ThreadTask &task)
{
    if (isMainThread()) {
        if (task)
            task(this);
        return;
    }
    if (m_signalObject)
        Q_EMIT m_signalObject->postTask(std::weak_ptr<QObject>(weak_from_this()), task);
}

void NearfieldManagerImpl::onPostTask(std::weak_ptr<QObject> target, ThreadTask task)
{
    if (!meets(__PRETTY_FUNCTION__, NeedInit))
        return;
    const std::shared_ptr<QObject> object = target.lock();
    if (!object || !task) {
        NF_LOG(QStringLiteral("nearfiledmanagerImpl is null"));
        return;
    }
    if (auto *impl = qobject_cast<NearfieldManagerImpl *>(object.get()))
        task(impl);
}

quint16 NearfieldManagerImpl::startServer(quint16 port)
{
    NF_LOG(QStringLiteral("port = %1").arg(port));
    if (!meets(__PRETTY_FUNCTION__, NeedRunning | NeedMainThread))
        return 0;
    return m_socketServerService->startServer(port);
}

void NearfieldManagerImpl::stopServer(quint16 port)
{
    NF_LOG(QStringLiteral("port = %1").arg(port));
    if (!meets(__PRETTY_FUNCTION__, NeedInit | NeedMainThread))
        return;
    m_socketServerService->stopServer(port);
}

bool NearfieldManagerImpl::isServerRunning(quint16 port) const
{
    if (!meets(__PRETTY_FUNCTION__, NeedInit))
        return false;
    return m_socketServerService->isServerRunning(port);
}

QString NearfieldManagerImpl::getUsingIp() const
{
    return UsingIpHelper::getCurrentUsingIp();
}

void NearfieldManagerImpl::stopAllService()
{
    if (!meets(__PRETTY_FUNCTION__, NeedInit))
        return;
    runInMainThread([](NearfieldManagerImpl *impl) {
        if (impl->m_socketServerService)
            impl->m_socketServerService->stopAll();
    });
}

} // namespace Nearfield
