// The example host's view of file transfers: what it keeps of transfers a peer starts, and the
// reports of a send that come before sendFile has returned its id.
#include "TransferWatch.h"

#include "nearfield/core/FileTransferReplyImpl_p.h"
#include "nearfield/core/NearFieldManager.h"

#include <QtTest>

using namespace Nearfield;

namespace {

class TestReply : public FileTransferReply
{
public:
    TestReply(qint64 taskId, const QString &ownerId, TransferFileStatus status)
    {
        auto impl = std::make_shared<FileTransferReplyImpl>();
        NearFileInfo info;
        info.ownerId = ownerId;
        info.fileLength = 100;
        impl->setFileInfo(info);
        impl->setTaskId(taskId);
        impl->setTransferFileStatus(status);
        impl->setFileResult(FileSuccess);
        setImpl(impl);
    }
};

} // namespace

class tst_TransferWatch : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void transfersOfPeersAreBounded();
    void earlyReportsOfASendAreKept();
};

void tst_TransferWatch::transfersOfPeersAreBounded()
{
    // A peer that opens transfers without end must not grow the listener's table.
    NearFieldManager manager;
    TransferWatch watch(manager, TransferWatch::Progress::Silent, QString(), true);
    watch.followTask(7, QStringLiteral("mine.bin"));
    for (int i = 0; i < 3000; ++i)
        Q_EMIT manager.reciveFileStateChange(TestReply(1000 + i, QString::number(1000 + i), FileRequestSent));
    QVERIFY(watch.files().size() <= 1024);
    // What the host follows stays.
    QCOMPARE(std::count_if(watch.files().begin(), watch.files().end(),
                           [](const TransferWatch::File &file) { return file.followed; }),
             1);
    // Ended ones go first.
    for (int i = 0; i < 3000; ++i)
        Q_EMIT manager.reciveFileStateChange(TestReply(1000 + i, QString::number(1000 + i), FileFinished));
    Q_EMIT manager.reciveFileStateChange(TestReply(5000, QStringLiteral("5000"), FileRequestSent));
    QVERIFY(watch.files().size() <= 3);
}

void tst_TransferWatch::earlyReportsOfASendAreKept()
{
    NearFieldManager manager;
    TransferWatch watch(manager, TransferWatch::Progress::Silent, QString(), false);
    QStringList owners;
    watch.ownerKnown = [&](const TransferWatch::File &file) { owners.append(file.ownerId); };
    int ended = 0;
    watch.ended = [&](const TransferWatch::File &) { ++ended; };
    // Before the id is known; a flood of others' reports keeps only the last few.
    Q_EMIT manager.sendFileStateChange(TestReply(9, QStringLiteral("900"), FileMd5Running));
    Q_EMIT manager.sendFileStateChange(TestReply(9, QStringLiteral("900"), FileFailed));
    for (int i = 0; i < 60; ++i)
        Q_EMIT manager.sendFileStateChange(TestReply(100 + i, QString::number(i), FileMd5Running));
    watch.followTask(9, QStringLiteral("a.bin"));
    QCOMPARE(owners, QStringList{QStringLiteral("900")});
    QCOMPARE(ended, 1);
    QVERIFY(watch.allFollowedEnded());
    for (int i = 0; i < 200; ++i)
        Q_EMIT manager.sendFileStateChange(TestReply(100 + i, QString::number(i), FileMd5Running));
    watch.followTask(10, QStringLiteral("b.bin"));
    QVERIFY(!watch.allFollowedEnded());
}

QTEST_GUILESS_MAIN(tst_TransferWatch)
#include "tst_transferwatch.moc"
