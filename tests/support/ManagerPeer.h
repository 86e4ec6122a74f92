#pragma once

#include "nearfield/core/Device.h"
#include "nearfield/core/NearFieldManager.h"
#include "nearfield/manager/NearFieldManagerAccess_p.h"
#include "nearfield/manager/NearfieldManagerImpl.h"
#include "nearfield/core/SeedCreator_p.h"
#include "nearfield/transfer/ContinueConfigFile.h"

#include <QMap>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QVariant>

// One manager of this process as a host holds it: its own id seed (two managers in one
// process would otherwise share the local address's) and download directory, and the host's
// view of its file states.
struct ManagerPeer
{
    ManagerPeer(quint16 seed, const QMap<QString, QVariant> &settings)
        : sent(&manager, &Nearfield::NearFieldManager::sendFileStateChange)
        , received(&manager, &Nearfield::NearFieldManager::reciveFileStateChange)
    {
        manager.init(settings);
        impl()->getSeedCreator()->setSeed(seed);
        manager.setDownloadPath(downloads.path());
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

    QTemporaryDir downloads;
    Nearfield::NearFieldManager manager;
    QSignalSpy sent;
    QSignalSpy received;
};

inline Nearfield::Device loopbackDevice(quint16 port, const QString &address = QStringLiteral("127.0.0.1"))
{
    return Nearfield::Device{address, address, {port}};
}

// Connects from's manager to a listener on the loopback port, admitted by the local delegate;
// true once the connection is up.
inline bool connectManager(ManagerPeer &from, quint16 port)
{
    bool called = false;
    bool reached = false;
    from.manager.connectToHostEx({Nearfield::DeviceEx{loopbackDevice(port), 3}}, 3000,
                                 [&](qint64, const std::vector<std::pair<Nearfield::Device, quint16>> &devices) {
                                     called = true;
                                     reached = devices.size() == 1 && devices.front().second == port;
                                 });
    return QTest::qWaitFor([&] { return called; }, 10000) && reached;
}
