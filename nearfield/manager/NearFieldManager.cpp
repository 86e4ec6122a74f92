#include "nearfield/core/NearFieldManager.h"

#include "nearfield/core/FileTransferReply.h"
#include "nearfield/core/MessageReply.h"
#include "nearfield/core/NearfieldLog_p.h"
#include "nearfield/manager/NearfieldManagerImpl.h"
#include "nearfield/core/NearfieldObserverCenter_p.h"
#include "nearfield/core/SocketReply.h"
#include "platform/tessara/KPluginInfoCollector.h"

namespace Nearfield {

static constexpr qint64 kManagerVersion = 4;

NearFieldManager::NearFieldManager()
    : QObject(nullptr)
    , m_impl(std::make_shared<NearfieldManagerImpl>())
{
    KPluginInfoCollector::collectRunInfoByModuleName(QStringLiteral("tameridel"));
}

NearFieldManager::~NearFieldManager() = default;

bool NearFieldManager::init(const QMap<QString, QVariant> &settings, QStringList *missingKeys)
{
    Q_UNUSED(missingKeys) // no key is required
    if (m_impl->isInited())
        return true;
    m_impl->init(settings);
    for (const QByteArray &name : m_impl->dynamicPropertyNames())
        setProperty(name.constData(), m_impl->property(name.constData()));
    setProperty("version", QVariant::fromValue<qint64>(kManagerVersion));

    const auto observer = m_impl->getObserverCenter().get();
    connect(observer, &NearfieldObserverCenter::sendMessageStateChange, this, &NearFieldManager::sendMessageStateChange);
    connect(observer, &NearfieldObserverCenter::reciveMessageStateChange, this, &NearFieldManager::reciveMessageStateChange);
    connect(observer, &NearfieldObserverCenter::sendFileStateChange, this, &NearFieldManager::sendFileStateChange);
    connect(observer, &NearfieldObserverCenter::reciveFileStateChange, this, &NearFieldManager::reciveFileStateChange);
    connect(observer, &NearfieldObserverCenter::socketConnectStateChange, this, &NearFieldManager::socketConnectStateChange);
    return true;
}

void NearFieldManager::unInit()
{
    m_impl->unInit();
}

qint64 NearFieldManager::getVersion() const
{
    return kManagerVersion;
}

NearfieldHandlerManager *NearFieldManager::getHandlerManager()
{
    return m_impl->getHandlerManager().get();
}

Discover::DiscoverController *NearFieldManager::getDiscoverController()
{
    return m_impl->getDiscoverController().get();
}

quint16 NearFieldManager::startService(quint16 port)
{
    return m_impl->startServer(port);
}

void NearFieldManager::stopService(quint16 port)
{
    m_impl->stopServer(port);
}

void NearFieldManager::stopAllService()
{
    m_impl->stopAllService();
}

bool NearFieldManager::isServiceRunning(quint16 port)
{
    return m_impl->isServerRunning(port);
}

QString NearFieldManager::getUsingIp()
{
    return m_impl->getUsingIp();
}

qint64 NearFieldManager::connectToHost(const std::vector<Device> &devices, qint32 timeoutMs,
                                      const ConnectHostCallback &callback)
{
    std::vector<DeviceEx> verified;
    verified.reserve(devices.size());
    for (const Device &device : devices)
        verified.push_back(DeviceEx{device.id, device.ip, device.ports, 1});
    NF_LOG(QStringLiteral("connect to host with verifyType = serverVerify"));
    return m_impl->tryConnectDevices(verified, timeoutMs, callback);
}

qint64 NearFieldManager::connectToHostEx(const std::vector<DeviceEx> &devices, qint32 timeoutMs,
                                        const ConnectHostCallback &callback)
{
    return m_impl->tryConnectDevices(devices, timeoutMs, callback);
}

bool NearFieldManager::isDeviceConnect(const Device &device, bool allPorts, QSet<quint16> *ports)
{
    return m_impl->isDeviceConnect(device, allPorts, ports);
}

void NearFieldManager::setZefInfo(const QString &sessionId, const QString &userId, const QString &extraInfo)
{
    m_impl->setZefInfo(sessionId, userId, extraInfo);
}

qint64 NearFieldManager::sendData(const MessageData &data, const std::vector<Device> &devices)
{
    return m_impl->sendData(data.getImpl(), devices);
}

qint64 NearFieldManager::sendFile(const FileData &data, const std::vector<Device> &devices)
{
    return m_impl->sendFile(data.getfileDataImpl(), devices);
}

void NearFieldManager::setDownloadPath(const QString &path)
{
    m_impl->setDownloadPath(path);
}

void NearFieldManager::pauseTaskByOwnerId(const FileData &data)
{
    m_impl->pauseTaskByOwnerId(data.getfileDataImpl());
}

void NearFieldManager::resumeTaskByOwnerId(const FileData &data)
{
    m_impl->resumeTaskByOwnerId(data.getfileDataImpl());
}

void NearFieldManager::cancelTaskByOwnerId(const FileData &data)
{
    m_impl->cancelTaskByOwnerId(data.getfileDataImpl());
}

bool NearFieldManager::recoverTaskByOwnerId(const FileData &data, const Device &device)
{
    return m_impl->recoverTaskByOwnerId(data.getfileDataImpl(), device);
}

} // namespace Nearfield
