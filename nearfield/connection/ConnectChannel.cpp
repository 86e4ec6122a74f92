#include "nearfield/connection/ConnectChannel.h"

#include "nearfield/connection/AdaptDataPackage.h"
#include "nearfield/connection/AuthCheckHelper.h"
#include "nearfield/connection/ClientSocket.h"
#include "nearfield/connection/DeleteLater.h"
#include "nearfield/connection/NearAuthRequester.h"
#include "nearfield/connection/NearfieldPackage.h"
#include "nearfield/connection/PackageTrackHelper.h"
#include "nearfield/connection/ProtocolHandlerController.h"
#include "nearfield/connection/SocketInfo.h"
#include "nearfield/core/CommonSignalObject_p.h"
#include "nearfield/core/NearObjectManager_p.h"
#include "nearfield/core/NearfieldLog_p.h"
#include "nearfield/core/NearfieldManagerImpl_p.h"
#include "nearfield/core/NearfieldObserverCenter_p.h"
#include "nearfield/core/SeedCreator_p.h"
#include "nearfield/core/SocketReplyImpl_p.h"

#include <QTimer>

namespace Nearfield {

namespace {

// The highest protocol version this library speaks.
constexpr qint8 maxHostVersion = 2;

void registerChannelTypes()
{
    qRegisterMetaType<std::shared_ptr<BasePackage>>("std::shared_ptr<BasePackage>");
    qRegisterMetaType<std::shared_ptr<BasePackage>>("std::shared_ptr<Nearfield::BasePackage>");
    registerTokenInfoMetaType();
    registerSocketInfoMetaType();
    qRegisterMetaType<AckInfo>("AckInfo");
    qRegisterMetaType<AckInfo>("Nearfield::AckInfo");
    qRegisterMetaType<AuthInfo>("AuthInfo");
}

} // namespace

ChannelServices ChannelServices::fromManager(const NearfieldManagerImpl *impl)
{
    ChannelServices services;
    if (!impl)
        return services;
    services.threadPoolManager = impl->getThreadPoolManager();
    services.seedCreator = impl->getSeedCreator();
    services.observerCenter = impl->getObserverCenter();
    services.handlerManager = impl->getHandlerManager();
    return services;
}

ConnectChannel::ConnectChannel(const std::shared_ptr<ClientSocket> &socket)
    : m_isServer(true)
    , m_socket(socket)
    , m_signalObject(makeDeleteLaterShared(new CommonSignalObject()))
{
    registerChannelTypes();
}

ConnectChannel::ConnectChannel()
    : m_signalObject(makeDeleteLaterShared(new CommonSignalObject()))
{
    registerChannelTypes();
}

ConnectChannel::~ConnectChannel() = default;

bool ConnectChannel::init(const NearfieldManagerImpl *impl, const QString &ip, quint16 port, qint32 verifyType,
                          qint32 timeoutMs, const QString &downloadPath, const QString &sessionId,
                          const QString &userString, const QMap<QString, QVariant> &settings)
{
    if (!impl) {
        NF_LOG(QStringLiteral("begin"));
        return false;
    }
    const ChannelServices services = ChannelServices::fromManager(impl);
    return init(&services, ip, port, verifyType, timeoutMs, downloadPath, sessionId, userString, settings);
}

bool ConnectChannel::init(const ChannelServices *services, const QString &ip, quint16 port, qint32 verifyType,
                          qint32 timeoutMs, const QString &downloadPath, const QString &sessionId,
                          const QString &userString, const QMap<QString, QVariant> &)
{
    NF_LOG(QStringLiteral("begin"));
    if (!services)
        return false;
    m_downloadPath = downloadPath;
    m_timeoutMs = timeoutMs;
    m_sessionId = sessionId;
    m_packageTrackHelper = std::make_unique<PackageTrackHelper>(weak_from_this());
    m_threadPoolManager = services->threadPoolManager;
    m_seedCreator = services->seedCreator;
    m_observerCenter = services->observerCenter;
    m_handlerManager = services->handlerManager;

    m_authCheckHelper = makeDeleteLaterShared(new AuthCheckHelper(weak_from_this(), verifyType));
    m_authCheckHelper->init(sessionId, userString);
    connect(m_authCheckHelper.get(), &AuthCheckHelper::updateToken, this, &ConnectChannel::onUpdateToken);
    connect(m_authCheckHelper.get(), &AuthCheckHelper::updateTokenFailed, this, &ConnectChannel::onUpdateTokenFail);

    if (!initSocketConnect(ip, port, timeoutMs)) {
        NF_LOG(QStringLiteral("init socket connect is failed"));
        return false;
    }
    m_protocolHandlerController = std::make_unique<ProtocolHandlerController>();
    NF_LOG(QStringLiteral("end"));
    return true;
}

bool ConnectChannel::initSocketConnect(const QString &ip, quint16 port, qint32)
{
    if (!m_socket) {
        std::shared_ptr<ClientSocket> socket = createClientSocket(ClientSocket::kTcp);
        if (!socket || !socket->init(ip, port)) {
            NF_LOG(QStringLiteral("init failed"));
            NF_LOG(QStringLiteral("init socket connect failed"));
            return false;
        }
        m_socket = socket;
    }
    if (m_isServer) {
        initWhenConnect();
        NF_LOG(QStringLiteral("init server socket client"));
    }
    NF_LOG(QStringLiteral("init socket success"));
    return true;
}

void ConnectChannel::initWhenConnect()
{
    NF_LOG(QStringLiteral("begin init socket data"));
    NF_LOG(QStringLiteral("end init socket data"));
}

void ConnectChannel::addtoQueue(qint32 headerType, const std::shared_ptr<AdaptDataPackage> &)
{
    if (!isConnected()) {
        NF_LOG(QStringLiteral("channel not connect"));
        return;
    }
    Q_UNUSED(headerType);
}

qint64 ConnectChannel::newTaskId()
{
    return m_seedCreator ? m_seedCreator->createId() : 0;
}

QString ConnectChannel::getPeerIp() const
{
    return m_socket ? m_socket->peerAddress() : QString();
}

quint16 ConnectChannel::getPeerPort() const
{
    return m_socket ? m_socket->peerPort() : 0;
}

bool ConnectChannel::isConnected() const
{
    return false;
}

void ConnectChannel::ping(qint32)
{
    NF_LOG(QStringLiteral("channel not connect"));
}

qint64 ConnectChannel::getServerTime() const
{
    if (!m_authCheckHelper) {
        NF_LOG(QStringLiteral("authcheckhelper is null"));
        return 0;
    }
    return NearAuthRequester::TokenCacheManager::instance()->getCachedServerTime(m_authCheckHelper->getToken());
}

void ConnectChannel::sendPackageTimeout(qint64 taskId)
{
    // The report below may make the manager let go of us; stay alive until we return.
    std::shared_ptr<ConnectChannel> self = shared_from_this();
    NF_LOG(QStringLiteral("track package timeout taskid = %1").arg(taskId));
    NF_LOG(QStringLiteral("package time out, taskid = %1").arg(taskId));
    if (m_packageTrackHelper)
        m_packageTrackHelper->removeTrack(taskId);
    reportSocketState(SocketFailed, SocketTimeout);
}

void ConnectChannel::onSendTaskData(qlonglong taskId)
{
    if (m_packageTrackHelper)
        m_packageTrackHelper->startTrack(taskId);
    if (m_signalObject)
        Q_EMIT m_signalObject->sendTask(taskId);
}

void ConnectChannel::onSendTaskDataFinish(qlonglong taskId)
{
    if (m_packageTrackHelper)
        m_packageTrackHelper->removeTrack(taskId);
    if (m_signalObject)
        Q_EMIT m_signalObject->sendTaskFinish(taskId);
}

void ConnectChannel::onSuspend()
{
    if (m_authCheckHelper)
        m_authCheckHelper->startAuth();
}

void ConnectChannel::onPackageReady(std::shared_ptr<BasePackage> package)
{
    if (!m_protocolHandlerController) {
        NF_LOG(QStringLiteral("handler cotnroller is null"));
        return;
    }
    std::shared_ptr<ConnectChannel> self = shared_from_this();
    m_protocolHandlerController->handleProtocol(self, package);
}

void ConnectChannel::onUpdateToken(TokenInfo)
{
    m_tokenPublished = true;
}

void ConnectChannel::onUpdateTokenFail()
{
    std::shared_ptr<ConnectChannel> self = shared_from_this();
    if (!m_observerCenter) {
        NF_LOG(QStringLiteral("connect handler or center is null"));
        return;
    }
    reportSocketState(SocketFailed, SocketTokenUpdateFailed);
    NF_LOG(QStringLiteral("token update failed"));
}

void ConnectChannel::onConnectChannel()
{
}

void ConnectChannel::onRecieveHostVersion(qint8 version)
{
    if (m_hostVersion != 0)
        return;
    NF_LOG(QStringLiteral("host version = %1").arg(version));
    m_hostVersion = qMin(version, maxHostVersion);
}

void ConnectChannel::reportSocketState(int state, int error)
{
    if (!m_observerCenter)
        return;
    std::shared_ptr<SocketReplyImpl> reply = NearObjectManager::instance()->getFree<SocketReplyImpl>();
    if (!reply)
        return;
    reply->setAddress(getPeerIp(), getPeerPort());
    reply->setConnectState(ConnectSocketState(state));
    reply->setErrorCode(ConnectSocketError(error));
    m_observerCenter->onSocketConnectStateChange(reply);
}

void ConnectChannel::unInit()
{
    if (m_authCheckHelper)
        disconnect(m_authCheckHelper.get(), nullptr, this, nullptr);
    m_threadPoolManager.reset();
    m_socket.reset();
    m_seedCreator.reset();
    m_observerCenter.reset();
    m_protocolHandlerController.reset();
    m_signalObject.reset();
    m_packageTrackHelper.reset();
    m_authCheckHelper.reset();
    NF_LOG(QStringLiteral("connectChannel uninit end"));
}

} // namespace Nearfield
