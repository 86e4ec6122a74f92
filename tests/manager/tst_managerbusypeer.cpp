// A receiver with no download place free answers busy, and its senders wait and ask again
// instead of failing their files.
#include "nearfield/connection/ConnectChannel.h"
#include "nearfield/core/FileTransferReply.h"
#include "nearfield/core/NearFieldManager.h"
#include "nearfield/core/TransferSizes_p.h"
#include "nearfield/transfer/ChannelFileControllers.h"
#include "nearfield/transfer/FileTransferController.h"

#include "FileBytes.h"
#include "JoinedPeers.h"
#include "PlainFrames.h"
#include "RawPeer.h"
#include "ReplyTypes.h"

#include <QElapsedTimer>
#include <QtTest>

#include <memory>

using namespace Nearfield;

namespace {

const QMap<QString, QVariant> kSettings{{QStringLiteral("LocalAuthToken"), QStringLiteral("Vq7mN2xR8tL4bK9w")},
                                        {QStringLiteral("LocalAuthSecretKey"),
                                         QStringLiteral("c4H8jL1pT6wQ9zX3vB7nM2kD5fG0sA8r")},
                                        {QStringLiteral("ResumeFileKey"), QStringLiteral("8d2f6b0a4e9c3a7f1d5b9e2c6a0f4d8b")}};

int countWith(const QSignalSpy &spy, int status, int result)
{
    int count = 0;
    for (int i = 0; i < spy.count(); ++i) {
        const FileTransferReply reply = replyAt(spy, i);
        count += reply.getTransferFileStatus() == status && reply.getFileResult() == result ? 1 : 0;
    }
    return count;
}

} // namespace

class tst_ManagerBusyPeer : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void sendersBeyondTheAddressShareWait_data();
    void sendersBeyondTheAddressShareWait();
    void peerAlwaysBusy_data();
    void peerAlwaysBusy();
};

void tst_ManagerBusyPeer::initTestCase()
{
    registerReplyTypes();
}

void tst_ManagerBusyPeer::sendersBeyondTheAddressShareWait_data()
{
    QTest::addColumn<int>("senders");
    QTest::addColumn<int>("filesEach");
    QTest::addColumn<int>("share");
    QTest::addColumn<int>("processPlaces");
    // Two hosts behind one address, over the address's share.
    QTest::newRow("two senders, share of 3") << 2 << 6 << 3 << 256;
    // Another bound: the process's places, fewer than the address's share.
    QTest::newRow("three senders, 2 places in all") << 3 << 4 << 32 << 2;
}

void tst_ManagerBusyPeer::sendersBeyondTheAddressShareWait()
{
    QFETCH(int, senders);
    QFETCH(int, filesEach);
    QFETCH(int, share);
    QFETCH(int, processPlaces);
    ManagerPeer receiver(0x4501, kSettings);
    NearfieldManagerImpl::Limits limits;
    limits.maxOpenDownloadsPerAddress = share;
    limits.maxOpenDownloads = processPlaces;
    receiver.impl()->setLimits(limits);
    const quint16 port = receiver.manager.startService(0);
    QVERIFY(port);

    std::vector<std::unique_ptr<ManagerPeer>> from;
    QList<QByteArray> contents;
    QStringList fileIds;
    QList<ManagerPeer *> senderOf;
    for (int s = 0; s < senders; ++s) {
        from.push_back(std::make_unique<ManagerPeer>(quint16(0x4510 + s), kSettings));
        QVERIFY(connectManager(*from.back(), port));
        const std::shared_ptr<ConnectChannel> channel =
            from.back()->impl()->findChannel(loopbackDevice(port), true);
        QVERIFY(channel);
        QTRY_VERIFY(fileTransferControllerOf(channel));
        fileTransferControllerOf(channel)->setBusyRetryMs(20, 160);
    }
    // Every sender's files at once: each connection asks for more places than the receiver
    // has for the address.
    for (int i = 0; i < filesEach; ++i) {
        for (int s = 0; s < senders; ++s) {
            contents.append(patternBytes(3 * Sizes::FileBlockBytes + 17 * i, 500 + s * 50 + i));
            const QString source = from[size_t(s)]->downloads.filePath(QStringLiteral("busy%1-%2.bin").arg(s).arg(i));
            QVERIFY(writeFile(source, contents.last()));
            fileIds.append(sendFileFrom(*from[size_t(s)], port, source));
            QVERIFY(!fileIds.last().isEmpty());
            senderOf.append(from[size_t(s)].get());
        }
    }
    for (int i = 0; i < fileIds.size(); ++i) {
        QTRY_VERIFY_WITH_TIMEOUT(ended(senderOf.at(i)->sent, fileIds.at(i)), 60000);
        QVERIFY2(endedWith(senderOf.at(i)->sent, fileIds.at(i), FileFinished), qPrintable(fileIds.at(i)));
        QTRY_VERIFY(endedWith(receiver.received, fileIds.at(i), FileFinished));
        QVERIFY(readFile(repliesOf(receiver.received, fileIds.at(i)).last().getFilePath()) == contents.at(i));
    }
    // The receiver did refuse, each time as busy; no sender heard of a failure.
    QVERIFY(countWith(receiver.received, FileFailed, FilePeerBusy) > 0);
    QCOMPARE(countWith(receiver.received, FileFailed, FileMissing), 0);
    for (const auto &sender : from) {
        for (int i = 0; i < sender->sent.count(); ++i)
            QVERIFY(replyAt(sender->sent, i).getTransferFileStatus() != FileFailed);
    }
    for (int i = 0; i < fileIds.size(); ++i) {
        // Told of its request once, as a file taken at once is.
        QCOMPARE(statusesOf(senderOf.at(i)->sent, fileIds.at(i)),
                 (QList<int>{FileMd5Running, FileRequestBuilt, FileRequestSent, FileTransferring, FileProgress,
                             FileFinished}));
    }
}

void tst_ManagerBusyPeer::peerAlwaysBusy_data()
{
    // How the wait ends: a cancel by owner id (after a pause and resume), or the connection.
    QTest::addColumn<QString>("end");
    QTest::newRow("cancelled") << QStringLiteral("cancel");
    QTest::newRow("paused, resumed, cancelled") << QStringLiteral("pause");
    QTest::newRow("connection ends") << QStringLiteral("connection ends");
}

void tst_ManagerBusyPeer::peerAlwaysBusy()
{
    ManagerPeer host(0x4521, kSettings);
    // The raw peer answers no cancel: the operation ends on its own deadline.
    NearfieldManagerImpl::Limits limits;
    limits.operateAnswerTimeoutMs = 300;
    host.impl()->setLimits(limits);
    const quint16 port = host.manager.startService(0);
    QVERIFY(port);
    RawPeer peer(port, QStringLiteral("127.0.0.1"), 0);
    QVERIFY(peer.admittedBy(*host.impl(), kSettings.value(QStringLiteral("LocalAuthToken")).toString()));
    peer.send(plainFrame(ProtocolType::Ping, 0x6501, QByteArray()));
    const Device rawDevice{QStringLiteral("raw"), QStringLiteral("127.0.0.1"), {peer.socket.localPort()}};
    QTRY_VERIFY(host.impl()->findChannel(rawDevice, false)
                && fileTransferControllerOf(host.impl()->findChannel(rawDevice, false)));
    const std::shared_ptr<FileTransferController> reader =
        fileTransferControllerOf(host.impl()->findChannel(rawDevice, false));
    reader->setBusyRetryMs(50, 200);

    // Every file request is answered busy, and its time noted.
    FrameReader frames;
    QList<qint64> requestTaskIds;
    QList<qint64> requestAtMs;
    QElapsedTimer clock;
    clock.start();
    QObject::connect(&peer.socket, &QTcpSocket::readyRead, &peer.socket, [&] {
        frames.append(peer.socket.readAll());
        while (const auto frame = frames.next()) {
            const auto body = std::dynamic_pointer_cast<AdaptDataPackage>(frame->getAdaptPackage());
            if (frame->getHeaderType() != ProtocolType::Common || !body
                || body->getAdaptType() != AdaptType::StreamInfo)
                continue;
            requestTaskIds.append(frame->taskId());
            requestAtMs.append(clock.elapsed());
            // Answered twice: a second busy answer must not make a second wait.
            peer.send(ackFrame(frame->taskId(), AdaptType::StreamInfo, 1, AckCode1008));
            peer.send(ackFrame(frame->taskId(), AdaptType::StreamInfo, 1, AckCode1008));
        }
    });
    const QString source = host.downloads.filePath(QStringLiteral("waits.bin"));
    QVERIFY(writeFile(source, patternBytes(2 * Sizes::FileBlockBytes, 90)));
    RecordedFileData data;
    data.setFilePath(source);
    data.setIsSender(true);
    QVERIFY(host.manager.sendFile(data, {rawDevice}) != 0);
    QTRY_VERIFY(!data.getfileDataImpl()->getFileId().isEmpty());
    const QString fileId = data.getfileDataImpl()->getFileId();

    // Asked again and again, the intervals growing to their bound; nothing failed.
    QTRY_VERIFY_WITH_TIMEOUT(requestTaskIds.size() >= 5, 10000);
    QVERIFY(requestTaskIds.count(requestTaskIds.first()) == requestTaskIds.size());
    QVERIFY2(requestAtMs.at(1) - requestAtMs.at(0) >= 40,
             qPrintable(QStringLiteral("%1 ms").arg(requestAtMs.at(1) - requestAtMs.at(0))));
    QVERIFY(requestAtMs.at(4) - requestAtMs.at(3) >= 150);
    QCOMPARE(countWith(host.sent, FileFailed, FilePeerBusy), 0);
    QVERIFY(!statusesOf(host.sent, fileId).contains(FileFailed));
    QCOMPARE(statusesOf(host.sent, fileId), (QList<int>{FileMd5Running, FileRequestBuilt, FileRequestSent}));
    QCOMPARE(reader->placedCount() + reader->waitingCount(), 1);

    FileData byOwner;
    byOwner.setOwnerId(ownerIdOf(host.sent, fileId));
    byOwner.setIsSender(true);
    QVERIFY(!byOwner.getOwnerId().isEmpty());
    QFETCH(QString, end);
    if (end == QLatin1String("pause")) {
        // Paused, it asks no more; resumed, it asks again.
        host.manager.pauseTaskByOwnerId(byOwner);
        QTRY_VERIFY(statusesOf(host.sent, fileId).contains(FilePauseRequested));
        QTest::qWait(300);
        const int asked = requestTaskIds.size();
        QTest::qWait(600);
        QCOMPARE(requestTaskIds.size(), asked);
        host.manager.resumeTaskByOwnerId(byOwner);
        QTRY_VERIFY_WITH_TIMEOUT(requestTaskIds.size() > asked, 5000);
        QVERIFY(!statusesOf(host.sent, fileId).contains(FileFailed));
    }
    if (end == QLatin1String("connection ends")) {
        // As any file still waiting for its turn.
        peer.socket.abort();
        QTRY_VERIFY_WITH_TIMEOUT(endedWith(host.sent, fileId, FileFailed), 10000);
        QCOMPARE(int(repliesOf(host.sent, fileId).last().getFileResult()), int(FileTaskQuit));
    } else {
        // Waiting, it is cancelled by its owner id as any waiting file.
        host.manager.cancelTaskByOwnerId(byOwner);
        QTRY_VERIFY(endedWith(host.sent, fileId, FileFailed));
        QCOMPARE(int(repliesOf(host.sent, fileId).last().getFileResult()), int(FileCancelled));
        QTRY_COMPARE(reader->placedCount() + reader->waitingCount(), 0);
        const int asked = requestTaskIds.size();
        QTest::qWait(500);
        QCOMPARE(requestTaskIds.size(), asked);
    }
    QVERIFY(QFile::exists(source));
}

QTEST_GUILESS_MAIN(tst_ManagerBusyPeer)
#include "tst_managerbusypeer.moc"
