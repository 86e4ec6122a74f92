#pragma once

#include "nearfield/connection/ConnectChannel.h"
#include "nearfield/core/FileData.h"
#include "nearfield/core/FileDataImpl_p.h"
#include "nearfield/core/FileTransferReply.h"
#include "nearfield/manager/NearFieldManagerAccess_p.h"
#include "nearfield/manager/NearfieldManagerImpl.h"
#include "nearfield/transfer/ChannelFileControllers.h"

#include "FileBytes.h"
#include "FileReplies.h"
#include "ManagerPeer.h"

#include <QFile>
#include <QList>
#include <QSignalSpy>
#include <QTest>

// Gives a test the request's own record: the check type is not on the host's value.
struct RecordedFileData : Nearfield::FileData
{
    using Nearfield::FileData::getfileDataImpl;
};

// The replies of one file, by its file id.
inline QList<Nearfield::FileTransferReply> repliesOf(const QSignalSpy &spy, const QString &fileId)
{
    QList<Nearfield::FileTransferReply> list;
    for (int i = 0; i < spy.count(); ++i) {
        const Nearfield::FileTransferReply reply = replyAt(spy, i);
        if (reply.getFileId() == fileId)
            list.append(reply);
    }
    return list;
}

inline bool endedWith(const QSignalSpy &spy, const QString &fileId, int status)
{
    const QList<Nearfield::FileTransferReply> list = repliesOf(spy, fileId);
    return !list.isEmpty() && list.last().getTransferFileStatus() == status;
}

inline bool ended(const QSignalSpy &spy, const QString &fileId)
{
    return endedWith(spy, fileId, Nearfield::FileFinished) || endedWith(spy, fileId, Nearfield::FileFailed);
}

// The statuses of one file's replies, a run of progress reports counted once.
inline QList<int> statusesOf(const QSignalSpy &spy, const QString &fileId)
{
    QList<int> list;
    for (const Nearfield::FileTransferReply &reply : repliesOf(spy, fileId)) {
        const int status = reply.getTransferFileStatus();
        if (!(status == Nearfield::FileProgress && !list.isEmpty() && list.last() == Nearfield::FileProgress))
            list.append(status);
    }
    return list;
}

inline QString ownerIdOf(const QSignalSpy &spy, const QString &fileId)
{
    const QList<Nearfield::FileTransferReply> replies = repliesOf(spy, fileId);
    return replies.isEmpty() ? QString() : replies.first().getOwnerId();
}

// Sends the file at source from the manager to the loopback port (enciphered when encrypt is
// set); its file id, empty when the send was refused.
inline QString sendFileFrom(ManagerPeer &from, quint16 port, const QString &source, bool encrypt = false)
{
    RecordedFileData data;
    data.setFilePath(source);
    data.setIsSender(true);
    data.setEncrypt(encrypt);
    if (from.manager.sendFile(data, {loopbackDevice(port)}) == 0)
        return QString();
    // The id is written into the host's value when the task is made, on the main thread.
    if (!QTest::qWaitFor([&] { return !data.getfileDataImpl()->getFileId().isEmpty(); }, 5000))
        return QString();
    return data.getfileDataImpl()->getFileId();
}

// Two managers joined over loopback, a sending "a" and a receiving "b".
struct JoinedPeers
{
    explicit JoinedPeers(const QMap<QString, QVariant> &settings, quint16 seedA = 0x4201, quint16 seedB = 0x4202)
        : a(seedA, settings)
        , b(seedB, settings)
    {
        port = b.manager.startService(0);
        if (!port || !connectManager(a, port))
            return;
        toB = Nearfield::testing::managerImpl(a.manager)->findChannel(loopbackDevice(port), true);
        // The block reader exists once the peer's version is known.
        if (!toB || !QTest::qWaitFor([this] { return bool(fileTransferControllerOf(toB)); }, 5000))
            return;
        ready = QTest::qWaitFor([this] { return bool(channelOfB()); }, 5000);
    }

    bool isReady() const { return ready; }

    // b's end of the connection (its peer is a's outgoing socket, also on 127.0.0.1).
    std::shared_ptr<Nearfield::ConnectChannel> channelOfB()
    {
        return Nearfield::testing::managerImpl(b.manager)->findChannel(loopbackDevice(0), true);
    }

    // Sends a file made of content from a; returns its file id, empty when the send was refused.
    QString send(const QString &name, const QByteArray &content)
    {
        return writeFile(a.downloads.filePath(name), content) ? sendWritten(name) : QString();
    }

    // Sends a's file of that name as it is (enciphered when encrypt is set).
    QString sendWritten(const QString &name) { return sendFileFrom(a, port, a.downloads.filePath(name), encrypt); }

    QString sourcePath(const QString &name) const { return a.downloads.filePath(name); }

    ManagerPeer a;
    ManagerPeer b;
    quint16 port = 0;
    std::shared_ptr<Nearfield::ConnectChannel> toB;
    bool encrypt = false;
    bool ready = false;
};
