#include "nearfield/connection/ProtocolHandlers.h"

#include "nearfield/connection/AdaptDataPackage.h"
#include "nearfield/connection/ConnectChannel.h"
#include "nearfield/connection/NearfieldPackage.h"
#include "nearfield/core/CommonSignalObject_p.h"
#include "nearfield/core/NearObjectManager_p.h"
#include "nearfield/core/NearfieldEnums.h"
#include "nearfield/core/NearfieldJson_p.h"
#include "nearfield/core/NearfieldKeys_p.h"
#include "nearfield/core/NearfieldLog_p.h"

namespace Nearfield {

namespace {

// The peer's protocol version as a ping or pong body tells it; 1 for a package without one.
qint8 bodyVersion(const std::shared_ptr<NearfieldPackage> &package)
{
    auto body = package ? std::dynamic_pointer_cast<AdaptDataPackage>(package->getAdaptPackage()) : nullptr;
    return body ? qint8(body->getVersion()) : qint8(1);
}

} // namespace

void dispatchAdaptPackage(const std::shared_ptr<ConnectChannel> &channel, const std::shared_ptr<BasePackage> &package,
                          const AdaptPackageHandler &handler)
{
    if (!channel)
        return;
    auto nearfieldPackage = std::dynamic_pointer_cast<NearfieldPackage>(package);
    if (!nearfieldPackage)
        return;
    auto body = std::dynamic_pointer_cast<AdaptDataPackage>(nearfieldPackage->getAdaptPackage());
    if (!body)
        return;
    handler(nearfieldPackage->taskId(), channel, body);
}

bool isAdaptTypeEmpty(const std::shared_ptr<BasePackage> &package)
{
    auto nearfieldPackage = std::dynamic_pointer_cast<NearfieldPackage>(package);
    if (!nearfieldPackage)
        return false;
    auto body = std::dynamic_pointer_cast<AdaptDataPackage>(nearfieldPackage->getAdaptPackage());
    return body && body->getAdaptType() == AdaptType::None;
}

void answerUnknownType(qint64 taskId, const std::shared_ptr<ConnectChannel> &channel, const QString &message)
{
    if (!channel)
        return;
    AckInfo ack;
    ack.ver = 2;
    ack.code = 1;
    ack.error = AckUnknownPackageType;
    ack.msg = message;
    std::shared_ptr<AdaptDataPackage> answer = NearObjectManager::instance()->getFree<AdaptDataPackage>();
    if (!answer) {
        NF_LOG(QStringLiteral("package is null"));
        return;
    }
    answer->setTaskId(taskId);
    answer->setTimeout(0);
    answer->setEncrypt(true);
    answer->setAdaptType(AdaptType::Message);
    answer->setPriority(SendPriority::Reply);
    answer->setData(buildAckJson(ack));
    channel->addtoQueue(qint32(ProtocolType::Ack), answer);
    NF_LOG(QStringLiteral("an unrecognized command was received"));
}

void UnkownProtocolHanlder::handleProtocol(qint64 taskId, const std::shared_ptr<ConnectChannel> &channel,
                                           const std::shared_ptr<BasePackage> &package)
{
    answerUnknownType(taskId, channel, isAdaptTypeEmpty(package) ? Keys::UnknownL2Type : Keys::UnknownL1Type);
}

CommonProtocolHandler::CommonProtocolHandler(std::shared_ptr<const CommonBodyHandlers> bodyHandlers)
    : m_bodyHandlers(std::move(bodyHandlers))
{
}

void CommonProtocolHandler::handleProtocol(qint64, const std::shared_ptr<ConnectChannel> &channel,
                                           const std::shared_ptr<BasePackage> &package)
{
    dispatchAdaptPackage(channel, package,
                         [this](qint64 taskId, const std::shared_ptr<ConnectChannel> &target,
                                const std::shared_ptr<AdaptDataPackage> &body) {
                             // A kind nothing registered for is one this side does not know.
                             if (!m_bodyHandlers || !m_bodyHandlers->handle(body->getAdaptType(), taskId, target, body))
                                 answerUnknownType(taskId, target, Keys::UnknownL2Type);
                         });
}

void AuthProtocolHandler::handleProtocol(qint64, const std::shared_ptr<ConnectChannel> &channel,
                                         const std::shared_ptr<BasePackage> &package)
{
    dispatchAdaptPackage(channel, package,
                         [](qint64, const std::shared_ptr<ConnectChannel> &target,
                            const std::shared_ptr<AdaptDataPackage> &body) {
                             AuthInfo auth;
                             if (!parseAuthJson(body->getData(), &auth))
                                 return;
                             if (CommonSignalObject *signalObject = target->getSignalObject())
                                 Q_EMIT signalObject->reciveAuthCheck(auth);
                             NF_LOG(QStringLiteral("handle auth end"));
                         });
}

void AckProtocolHandler::handleProtocol(qint64, const std::shared_ptr<ConnectChannel> &channel,
                                        const std::shared_ptr<BasePackage> &package)
{
    dispatchAdaptPackage(channel, package,
                         [](qint64 taskId, const std::shared_ptr<ConnectChannel> &target,
                            const std::shared_ptr<AdaptDataPackage> &body) {
                             AckInfo ack;
                             if (!parseAckJson(body->getData(), &ack)) {
                                 NF_LOG(QStringLiteral("parse ack failed"));
                                 return;
                             }
                             if (CommonSignalObject *signalObject = target->getSignalObject())
                                 Q_EMIT signalObject->reciveAck(taskId, ack);
                             else
                                 NF_LOG(QStringLiteral("signal object is null"));
                         });
}

void PingProtocolHandler::handleProtocol(qint64 taskId, const std::shared_ptr<ConnectChannel> &channel,
                                         const std::shared_ptr<BasePackage> &package)
{
    if (!channel)
        return;
    auto nearfieldPackage = std::dynamic_pointer_cast<NearfieldPackage>(package);
    if (nearfieldPackage) {
        if (CommonSignalObject *signalObject = channel->getSignalObject())
            Q_EMIT signalObject->receivePing(bodyVersion(nearfieldPackage));
    }
    std::shared_ptr<AdaptDataPackage> pong = NearObjectManager::instance()->getFree<AdaptDataPackage>();
    if (!pong)
        return;
    pong->setTaskId(taskId);
    pong->setTimeout(0);
    pong->setEncrypt(false);
    pong->setAdaptType(AdaptType::Message);
    pong->setPriority(SendPriority::Control);
    channel->addtoQueue(qint32(ProtocolType::Pong), pong);
    NF_LOG(QStringLiteral("handle ping taskId = %1").arg(taskId));
}

void PongProtocolHandler::handleProtocol(qint64 taskId, const std::shared_ptr<ConnectChannel> &channel,
                                         const std::shared_ptr<BasePackage> &package)
{
    CommonSignalObject *signalObject = channel ? channel->getSignalObject() : nullptr;
    if (!signalObject)
        return;
    const qint8 version = bodyVersion(std::dynamic_pointer_cast<NearfieldPackage>(package));
    NF_LOG(QStringLiteral("handle pong taskId = %1").arg(taskId));
    Q_EMIT signalObject->receivePong(taskId, version);
}

} // namespace Nearfield
