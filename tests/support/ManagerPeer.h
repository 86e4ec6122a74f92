#pragma once

#include "nearfield/core/Device.h"
#include "nearfield/core/NearFieldManager.h"
#include "nearfield/manager/NearFieldManagerAccess_p.h"
#include "nearfield/manager/NearfieldManagerImpl.h"
#include "nearfield/core/SeedCreator_p.h"
#include "nearfield/transfer/ContinueConfigFile.h"

#include "ReplyTypes.h"

#include <QMap>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QVariant>

#include <optional>

// How a test's manager differs from the others: its settings (tokens, keys), the peer limits
// it enforces, and whether it keeps the manager's own download directory.
struct ManagerPeerConfig
{
    QMap<QString, QVariant> settings;
    std::optional<Nearfield::NearfieldManagerImpl::Limits> limits;
    // Off: the directory the manager derives from its session, which some tests look at.
    bool ownDownloads = true;
    // Off: received and messagesReceived stay empty, so that a flood's replies are not counted
    // in the host's memory.
    bool recordsReceived = true;
};

// One manager of this process as a host holds it: its own id seed (two managers in one
// process would otherwise share the local address's) and download directory, and the host's
// view of its file and message states.
struct ManagerPeer
{
    ManagerPeer(quint16 seed, const ManagerPeerConfig &config)
        : sent(&manager, &Nearfield::NearFieldManager::sendFileStateChange)
        , received(&manager, &Nearfield::NearFieldManager::reciveFileStateChange)
        , messagesSent(&manager, &Nearfield::NearFieldManager::sendMessageStateChange)
        , messagesReceived(&manager, &Nearfield::NearFieldManager::reciveMessageStateChange)
    {
        manager.init(config.settings);
        impl()->getSeedCreator()->setSeed(seed);
        if (config.limits)
            impl()->setLimits(*config.limits);
        if (config.ownDownloads)
            manager.setDownloadPath(downloads.path());
        if (!config.recordsReceived) {
            QObject::disconnect(&manager, nullptr, &received, nullptr);
            QObject::disconnect(&manager, nullptr, &messagesReceived, nullptr);
        }
    }
    ManagerPeer(quint16 seed, const QMap<QString, QVariant> &settings)
        : ManagerPeer(seed, ManagerPeerConfig{settings, std::nullopt})
    {
    }
    // No unInit: it closes the process-wide pools that the next case's managers still need.
    ~ManagerPeer()
    {
        manager.stopAllService();
        impl()->closeChannels();
    }
    ManagerPeer(const ManagerPeer &) = delete;
    ManagerPeer &operator=(const ManagerPeer &) = delete;

    std::shared_ptr<Nearfield::NearfieldManagerImpl> impl() { return Nearfield::testing::managerImpl(manager); }
    // The owner id's resume record of the kind ("send" or "receive") in its configuration directory.
    QString resumeFile(const QString &ownerId, const QString &kind)
    {
        return Nearfield::ContinueConfigFile::configPath(impl()->getConfigDir(), ownerId, kind);
    }

    void clearSpies()
    {
        sent.clear();
        received.clear();
        messagesSent.clear();
        messagesReceived.clear();
    }

    Nearfield::MessageReply messageSentAt(int i) const { return messagesSent.at(i).at(0).value<Nearfield::MessageReply>(); }
    Nearfield::MessageReply messageReceivedAt(int i) const
    {
        return messagesReceived.at(i).at(0).value<Nearfield::MessageReply>();
    }

    QTemporaryDir downloads;
    Nearfield::NearFieldManager manager;
    // Before the spies: they take only the types they know by name.
    struct TypesRegistered
    {
        TypesRegistered() { registerReplyTypes(); }
    } typesRegistered;
    // File states.
    QSignalSpy sent;
    QSignalSpy received;
    QSignalSpy messagesSent;
    QSignalSpy messagesReceived;
};

inline Nearfield::Device loopbackDevice(quint16 port, const QString &address = QStringLiteral("127.0.0.1"))
{
    return Nearfield::Device{address, address, {port}};
}

// Connects from's manager to a listener on the loopback port (at a 127.0.0.0/8 address),
// admitted by the local delegate; true once the connection is up.
inline bool connectManager(ManagerPeer &from, quint16 port, const QString &address = QStringLiteral("127.0.0.1"))
{
    bool called = false;
    bool reached = false;
    // Every device is listed; port 0 means not reached.
    from.manager.connectToHostEx({Nearfield::DeviceEx{loopbackDevice(port, address), 3}}, 3000,
                                 [&](qint64, const std::vector<std::pair<Nearfield::Device, quint16>> &devices) {
                                     called = true;
                                     reached = devices.size() == 1 && devices.front().second == port;
                                 });
    return QTest::qWaitFor([&] { return called; }, 10000) && reached;
}
