// The example host's view of file transfers: what it keeps of transfers a peer starts, and the
// reports of a send that come before sendFile has returned its id; and the lines it prints.
#include "HostOutput.h"
#include "TransferWatch.h"

#include "nearfield/core/FileTransferReplyImpl_p.h"
#include "nearfield/core/NearFieldManager.h"

#include <QtTest>

using namespace Nearfield;

namespace {

class TestReply : public FileTransferReply
{
public:
    TestReply(qint64 taskId, const QString &ownerId, TransferFileStatus status, TransferFileResult result = FileSuccess)
    {
        auto impl = std::make_shared<FileTransferReplyImpl>();
        NearFileInfo info;
        info.ownerId = ownerId;
        info.fileLength = 100;
        impl->setFileInfo(info);
        impl->setTaskId(taskId);
        impl->setTransferFileStatus(status);
        impl->setFileResult(result);
        setImpl(impl);
    }
    void replace(const std::shared_ptr<FileTransferReplyImpl> &impl) { setImpl(impl); }
};

} // namespace

class tst_TransferWatch : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void transfersOfPeersAreBounded();
    void earlyReportsOfASendAreKept();
    void reportsFindTheirFileAfterOthersAreForgotten();
    void printableEscapesControlCharacters_data();
    void printableEscapesControlCharacters();
    void pausedBarSaysPaused();
    void pauseLastsUntilResumed_data();
    void pauseLastsUntilResumed();
    void failureCauseInWords_data();
    void failureCauseInWords();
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

void tst_TransferWatch::reportsFindTheirFileAfterOthersAreForgotten()
{
    // Forgetting ended transfers moves the records that stay: a later report must still find
    // its own, not open another or land on a neighbour's.
    NearFieldManager manager;
    TransferWatch watch(manager, TransferWatch::Progress::Silent, QString(), true);
    const auto withOwner = [&watch](const QString &ownerId) {
        return std::count_if(watch.files().begin(), watch.files().end(),
                             [&ownerId](const TransferWatch::File &file) { return file.ownerId == ownerId; });
    };
    for (int i = 1; i <= 5; ++i)
        Q_EMIT manager.reciveFileStateChange(TestReply(i, QString::number(i), FileRequestSent));
    watch.followTask(7, QStringLiteral("mine.bin"));
    for (int i = 1; i <= 4; ++i)
        Q_EMIT manager.reciveFileStateChange(TestReply(i, QString::number(i), FileFinished));
    Q_EMIT manager.reciveFileStateChange(TestReply(6, QStringLiteral("6"), FileRequestSent));
    QCOMPARE(watch.files().size(), size_t(3));

    Q_EMIT manager.sendFileStateChange(TestReply(7, QStringLiteral("700"), FileTransferring));
    Q_EMIT manager.reciveFileStateChange(TestReply(5, QStringLiteral("5"), FileTransferring));
    QCOMPARE(watch.files().size(), size_t(3));
    QCOMPARE(withOwner(QStringLiteral("700")), 1);
    QCOMPARE(withOwner(QStringLiteral("5")), 1);
    QVERIFY(!watch.allFollowedEnded());

    // By owner id now that it is known, and the end counted once.
    Q_EMIT manager.sendFileStateChange(TestReply(0, QStringLiteral("700"), FileFinished));
    Q_EMIT manager.sendFileStateChange(TestReply(0, QStringLiteral("700"), FileFinished));
    QVERIFY(watch.allFollowedEnded());
    const auto mine = std::find_if(watch.files().begin(), watch.files().end(),
                                   [](const TransferWatch::File &file) { return file.followed; });
    QVERIFY(mine != watch.files().end());
    QCOMPARE(mine->label, QStringLiteral("mine.bin"));
    QCOMPARE(mine->status, int(FileFinished));
    watch.followTask(8, QStringLiteral("next.bin"));
    QVERIFY(!watch.allFollowedEnded());
}

void tst_TransferWatch::printableEscapesControlCharacters_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("printed");
    QTest::newRow("plain") << "printer 2" << "printer 2";
    // Once a uuid with a newline printed a "found" line of its own.
    QTest::newRow("newline") << "u\nfound online name forged" << "u\\nfound online name forged";
    QTest::newRow("carriage return and tab") << "a\rb\tc" << "a\\rb\\tc";
    QTest::newRow("terminal escape") << "\x1b[2Jgone" << "\\x1b[2Jgone";
    QTest::newRow("backslash stays readable") << "a\\nb" << "a\\\\nb";
    QTest::newRow("C1 control and line separator") << QString::fromUtf8("x\xc2\x9by\xe2\x80\xa8z") << "x\\x9by\\x2028z";
    QTest::newRow("letters beyond ASCII") << QString::fromUtf8("gr\xc3\xbc\xc3\x9f") << QString::fromUtf8("gr\xc3\xbc\xc3\x9f");
}

void tst_TransferWatch::printableEscapesControlCharacters()
{
    QFETCH(QString, text);
    QFETCH(QString, printed);
    QCOMPARE(printable(text), printed);
}

void tst_TransferWatch::pausedBarSaysPaused()
{
    // Regression: a paused bar froze with its old rate and time left.
    const QString running = progressBar(2000000, 5000000, 1e6);
    QVERIFY2(running.endsWith(QStringLiteral("1.0 MB/s 0:03 left")), qPrintable(running));
    const QString paused = progressBar(2000000, 5000000, 1e6, true);
    QVERIFY2(paused.endsWith(QStringLiteral(" 40% 2.0/5.0 MB paused")), qPrintable(paused));
    QVERIFY(!paused.contains(QStringLiteral("MB/s")));
}

void tst_TransferWatch::pauseLastsUntilResumed_data()
{
    QTest::addColumn<QList<int>>("statuses");
    QTest::addColumn<int>("lastResult");
    QTest::addColumn<bool>("paused");
    // Regression: the peer's answer (11) ended the pause for the host: the bar showed a rate
    // again and the run gave up on a transfer paused longer than its time-out.
    QTest::newRow("paused and answered") << QList<int>{FilePauseRequested, FilePauseSent, FileTransferring} << 0 << true;
    QTest::newRow("the peer paused it") << QList<int>{FileProgress, FilePauseSent} << 0 << true;
    QTest::newRow("resumed") << QList<int>{FilePauseRequested, FilePauseSent, FileTransferring, FileResumeRequested} << 0
                             << false;
    QTest::newRow("progress again") << QList<int>{FilePauseSent, FileProgress} << 0 << false;
    QTest::newRow("pause not answered") << QList<int>{FilePauseRequested, FilePauseSent} << int(FileNotSent) << false;
    QTest::newRow("pause refused") << QList<int>{FilePauseRequested, FilePauseSent, FileTransferring} << int(FileMissing)
                                   << false;
}

void tst_TransferWatch::pauseLastsUntilResumed()
{
    QFETCH(QList<int>, statuses);
    QFETCH(int, lastResult);
    QFETCH(bool, paused);
    NearFieldManager manager;
    TransferWatch watch(manager, TransferWatch::Progress::Silent, QString(), false);
    watch.followOwner(QStringLiteral("77"));
    for (int i = 0; i < statuses.size(); ++i) {
        const TransferFileResult result = i + 1 == statuses.size() ? TransferFileResult(lastResult) : FileSuccess;
        Q_EMIT manager.sendFileStateChange(TestReply(1, QStringLiteral("77"), TransferFileStatus(statuses.at(i)), result));
    }
    QCOMPARE(watch.anyPaused(), paused);
}

void tst_TransferWatch::failureCauseInWords_data()
{
    QTest::addColumn<int>("result");
    QTest::addColumn<bool>("sending");
    QTest::addColumn<bool>("requestSent");
    QTest::addColumn<QString>("cause");
    // One code once stood for all of these: the side and how far the request came tell them apart.
    QTest::newRow("source unreadable") << int(FileMissing) << true << false << "cause: /data/a.bin is missing or cannot be read";
    QTest::newRow("receiver could not take it") << int(FileMissing) << true << true << "cause: the peer could not take the file";
    QTest::newRow("download not creatable") << int(FileMissing) << false << true << "cause: the download could not be created";
    // A full set of download places has its own answer now: the two causes no longer mix.
    QTest::newRow("download places full") << int(FilePeerBusy) << false << true << "every download place was taken";
    QTest::newRow("disk full while writing") << int(FileWriteFailed) << false << true << "cause: writing /data/a.bin failed (the disk is full?)";
    QTest::newRow("no answer in time") << int(FileNotSent) << true << true << "LocalAuthSecretKey differs";
    QTest::newRow("nothing to recover") << int(FileBlockOutside) << false << false << "cause: no transfer or resume file of this owner id";
    QTest::newRow("cancelled says nothing") << int(FileCancelled) << true << true << "";
}

void tst_TransferWatch::failureCauseInWords()
{
    QFETCH(int, result);
    QFETCH(bool, sending);
    QFETCH(bool, requestSent);
    QFETCH(QString, cause);
    auto impl = std::make_shared<FileTransferReplyImpl>();
    NearFileInfo info;
    info.filePath = QStringLiteral("/data/a.bin");
    impl->setFileInfo(info);
    impl->setTransferFileStatus(FileFailed);
    impl->setFileResult(TransferFileResult(result));
    TestReply reply(1, QStringLiteral("1"), FileFailed);
    reply.replace(impl);
    const QString line = fileCause(reply, sending, requestSent);
    QVERIFY2(cause.isEmpty() ? line.isEmpty() : line.contains(cause), qPrintable(line));
    // A full set of places answers busy: no other refusal names it.
    QVERIFY2(result == FilePeerBusy || !line.contains(QLatin1String("many downloads")), qPrintable(line));
    if (result == FilePeerBusy)
        QVERIFY2(fileLine(reply, sending).endsWith(QLatin1String("result 25 (peer busy: download places full)")),
                 qPrintable(fileLine(reply, sending)));
}

QTEST_GUILESS_MAIN(tst_TransferWatch)
#include "tst_transferwatch.moc"
