// The operations of listen's standard input on a running transfer, from either side; and a
// transfer whose sending or receiving process is killed (SIGKILL, nothing cleaned up) is
// taken up again by a restarted process with the same directories and resume-file key, and the
// file ends byte-identical. Two host processes in namespaces of the test's own; the link is
// slowed so that a kill lands in the middle of the file.
#include "FileBytes.h"
#include "HostProcess.h"
#include "HostSides.h"
#include "NetNamespace.h"

#include <QDir>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// The receiver and the sender share 10.79.0.x, the stranger and the sender share 10.79.1.x. The
// sender therefore has one address per link, and a host has to dial the one on its own link.
const QString kReceiverAddress = QStringLiteral("10.79.0.1");
const QString kSenderAddress = QStringLiteral("10.79.0.2");
// A third device, on a link of its own to the sender.
const QString kSenderStrangerSide = QStringLiteral("10.79.1.1");
const QString kStrangerAddress = QStringLiteral("10.79.1.2");
// Each host started here gets this key through settings(). A process that takes over a resume file
// written by another one, whether restarted or given a copy, has to hold the same key.
const QString kResumeKey = QStringLiteral("a1b2c3d4e5f60718293a4b5c6d7e8f90");
// 10 MB at 40 Mbit/s: about two seconds, long enough to be killed at a fifth of it.
constexpr qint64 kFileSize = 10 * 1000 * 1000;
// Also bounds the short waits after a start: a killed process disappearing, a survivor noticing
// it, resume files being removed.
constexpr int kStartTimeoutMs = 20000;
// Bounds waits that depend on the slowed link. The whole file needs about two seconds, so this
// leaves room for a slow machine without hiding a hang.
constexpr int kTransferTimeoutMs = 120000;

QMap<QString, QVariant> settings()
{
    return {{QStringLiteral("LocalAuthToken"), QStringLiteral("Jd8sK2mW5qL9pX3v")},
            {QStringLiteral("LocalAuthSecretKey"), QStringLiteral("u7Y3tR1eW9qA5sD2fG8hJ4kL6zX0cV3b")},
            {QStringLiteral("ResumeFileKey"), kResumeKey}};
}

// Creates the parent directories first, because QFile does not. True means that the full content
// was accepted: a short write or an error (-1) differs from content.size(). The file is closed on
// return, which flushes it before a host is told to send it.
bool writeSource(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

// Waits until host printed a progress line of owner's file at percent or beyond.
bool waitForProgress(HostProcess &host, const QString &owner, int percent, int timeoutMs)
{
    // The trailing space ends the id, so that owner 12 does not match the lines of owner 123.
    const QString head = QStringLiteral("file %1 ").arg(owner);
    // The condition scans the lines printed so far on each poll, so progress made before the call
    // counts too. It also becomes true when the host exits, which avoids sitting out the time-out;
    // the isRunning() after the wait then turns that case into false.
    return QTest::qWaitFor(
        [&] {
            for (const QString &line : host.linesStartingWith(head)) {
                const int at = line.indexOf(QStringLiteral(" progress "));
                // " progress " is 10 characters long, so mid(at + 10) starts at the number: from "
                // progress 23%" the part before the percent sign is "23", and 23 >= 20 holds.
                // Comparing with >= matters because the host need not print the exact percentage
                // asked for. Text that is no number converts to 0.
                if (at >= 0 && line.mid(at + 10).section(QLatin1Char('%'), 0, 0).toInt() >= percent)
                    return true;
            }
            return !host.isRunning();
        },
        timeoutMs)
           && host.isRunning();
}

} // namespace

class tst_HostOperations : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void killedProcessRecovers_data();
    void killedProcessRecovers();
    void operationsFromListen_data();
    void operationsFromListen();
    void recoveryRefusedForAnotherDevice();

private:
    QStringList listenArguments(const QString &side) const;
    QString startListener(HostProcess &host);

    QTemporaryDir m_run;
    HostSides m_sides;
    NetNamespace &m_receiverSide = m_sides.first();
    NetNamespace &m_senderSide = m_sides.second();
    NetNamespace m_strangerSide;
};

void tst_HostOperations::initTestCase()
{
    SET_UP_HOST_SIDES(m_sides, kReceiverAddress, kSenderAddress);
    QVERIFY(m_run.isValid());
    QString error;
    if (!m_strangerSide.create(&error))
        QSKIP(qPrintable(QStringLiteral("cannot make network namespaces here: %1").arg(error)));
    QVERIFY2(NetNamespace::join(m_senderSide, kSenderStrangerSide, m_strangerSide, kStrangerAddress, &error,
                                QStringLiteral("nfvethb")),
             qPrintable(error));
    // The blocks go from the sender's side: slow that way down.
    if (!m_senderSide.run({QStringLiteral("tc"), QStringLiteral("qdisc"), QStringLiteral("add"), QStringLiteral("dev"),
                           QStringLiteral("nfveth1"), QStringLiteral("root"), QStringLiteral("tbf"), QStringLiteral("rate"),
                           QStringLiteral("40mbit"), QStringLiteral("burst"), QStringLiteral("64kb"),
                           QStringLiteral("latency"), QStringLiteral("400ms")},
                          &error))
        QSKIP(qPrintable(QStringLiteral("cannot slow the link down here: %1").arg(error)));
}

// No port is given; the host reports the one it listens on, and startListener() reads it. The
// directory in side receives the downloads, and its config subdirectory holds the resume files the
// tests look at.
QStringList tst_HostOperations::listenArguments(const QString &side) const
{
    return {QStringLiteral("listen"), QStringLiteral("--settings"), QStringLiteral("-"), QStringLiteral("--download-dir"),
            side};
}

QString tst_HostOperations::startListener(HostProcess &host)
{
    return host.startListening(kStartTimeoutMs);
}

void tst_HostOperations::killedProcessRecovers_data()
{
    QTest::addColumn<bool>("killReceiver");
    // The sender goes on listening with its "send" file; the restarted receiver recovers
    // from its "receive" file towards the sender.
    QTest::newRow("receiver killed") << true;
    // The receiver goes on listening with its "receive" file; the restarted sender recovers
    // from its "send" file towards the receiver.
    QTest::newRow("sender killed") << false;
}

void tst_HostOperations::killedProcessRecovers()
{
    QFETCH(bool, killReceiver);
    // Distinct directories: a host holding both records of one owner id would recover as the
    // wrong side.
    const QString name = killReceiver ? QStringLiteral("receiver-killed") : QStringLiteral("sender-killed");
    const QString receiverDir = m_run.filePath(name + QStringLiteral("/receiver"));
    const QString senderDir = m_run.filePath(name + QStringLiteral("/sender"));
    const QString source = m_run.filePath(name + QStringLiteral("/source.bin"));
    const QByteArray content = patternBytes(kFileSize, killReceiver ? 3 : 4);
    QVERIFY(writeSource(source, content));

    auto receiver = std::make_unique<HostProcess>(m_receiverSide.enterPrefix(), listenArguments(receiverDir), settings(),
                                                  m_sides.home());
    const QString receiverPort = startListener(*receiver);
    QVERIFY2(!receiverPort.isEmpty(), qPrintable(receiver->report()));
    auto sender = std::make_unique<HostProcess>(m_senderSide.enterPrefix(), listenArguments(senderDir), settings(),
                                                m_sides.home());
    const QString senderPort = startListener(*sender);
    QVERIFY2(!senderPort.isEmpty(), qPrintable(sender->report()));

    sender->writeLine(QStringLiteral("send-file %1:%2 %3").arg(kReceiverAddress, receiverPort, source));
    QString line;
    QVERIFY2(sender->waitForLine(QStringLiteral("sending %1 owner ").arg(source), &line, kStartTimeoutMs),
             qPrintable(sender->report()));
    const QString owner = line.section(QLatin1Char(' '), -1);
    QVERIFY2(waitForProgress(*receiver, owner, 20, kTransferTimeoutMs), qPrintable(receiver->report()));

    HostProcess &victim = killReceiver ? *receiver : *sender;
    victim.kill();
    QVERIFY(QTest::qWaitFor([&] { return !victim.isRunning(); }, kStartTimeoutMs));
    // The killed transfer left its partial name only, never a cut copy under the file's name.
    const QString partial = QDir(receiverDir).filePath(QStringLiteral(".source.bin.nfpart"));
    const QString final = QDir(receiverDir).filePath(QStringLiteral("source.bin"));
    QVERIFY2(QFileInfo(partial).size() < kFileSize, "the kill came after the whole file");
    QVERIFY(!QFileInfo::exists(final));
    // The survivor has seen the connection go (its task quit) before the restart: a restart
    // that overtakes it is another case (see the README).
    HostProcess &kept = killReceiver ? *sender : *receiver;
    QVERIFY2(QTest::qWaitFor([&] { return !kept.linesStartingWith(QStringLiteral("file %1 ").arg(owner)).filter(QStringLiteral(" status 10 (failed) result 24 (task quit)")).isEmpty(); },
                             kStartTimeoutMs),
             qPrintable(kept.report()));

    // The survivor said how to continue (a download does not know where its sender listens).
    const QString hint = killReceiver ? QStringLiteral("to continue: recover %1:%2 %3").arg(kReceiverAddress, receiverPort, owner)
                                      : QStringLiteral("to continue: recover %1:PORT %2").arg(kSenderAddress, owner);
    QVERIFY2(kept.lines().contains(hint), qPrintable(kept.report()));

    // The process starts again with the same directories and key, and recovers towards the
    // side that kept listening.
    const QString survivor = killReceiver ? QStringLiteral("%1:%2").arg(kSenderAddress, senderPort)
                                          : QStringLiteral("%1:%2").arg(kReceiverAddress, receiverPort);
    HostProcess restarted(killReceiver ? m_receiverSide.enterPrefix() : m_senderSide.enterPrefix(),
                          {QStringLiteral("recover"), QStringLiteral("--to"), survivor, QStringLiteral("--settings"),
                           QStringLiteral("-"), QStringLiteral("--download-dir"), killReceiver ? receiverDir : senderDir,
                           owner},
                          settings(), m_sides.home());
    QVERIFY(restarted.start());
    QVERIFY2(restarted.waitForExit(kTransferTimeoutMs), qPrintable(restarted.report()));
    QVERIFY2(restarted.exitCode() == 0, qPrintable(restarted.report()));
    // The done line names the file, as a send's does (it once named the owner id twice).
    QVERIFY2(restarted.lines().contains(QStringLiteral("done %1 owner %2 status 8 (finished) result 0 (success)")
                                            .arg(killReceiver ? final : source, owner)),
             qPrintable(restarted.report()));
    // The survivor saw its side end too.
    QVERIFY2(kept.waitForLine(QStringLiteral("file %1 ").arg(owner) + (killReceiver ? QStringLiteral("to ") : QStringLiteral("from ")),
                              nullptr, kStartTimeoutMs),
             qPrintable(kept.report()));
    QVERIFY2(QTest::qWaitFor([&] { return !kept.linesStartingWith(QStringLiteral("file %1 ").arg(owner)).filter(QStringLiteral(" status 8 (finished)")).isEmpty(); },
                             kStartTimeoutMs), qPrintable(kept.report()));
    QCOMPARE(readFile(final), content);
    QVERIFY(!QFileInfo::exists(partial));
    // Both resume files are gone with the finished transfer.
    for (const QString &dir : {receiverDir, senderDir}) {
        const QDir config(dir + QStringLiteral("/config"));
        QVERIFY2(QTest::qWaitFor([&] { return config.entryList(QDir::Files).isEmpty(); }, kStartTimeoutMs),
                 qPrintable(config.entryList(QDir::Files).join(QLatin1Char(' ')) + QLatin1Char('\n') + receiver->report()
                            + QLatin1Char('\n') + sender->report()));
    }
}

// The two flags are independent, and the four rows are all their combinations: fromSender picks
// the side that gets the command, cancel picks the branch of the test.
void tst_HostOperations::operationsFromListen_data()
{
    QTest::addColumn<bool>("fromSender");
    QTest::addColumn<bool>("cancel");
    QTest::newRow("sender pauses and resumes") << true << false;
    QTest::newRow("receiver pauses and resumes") << false << false;
    QTest::newRow("sender cancels") << true << true;
    QTest::newRow("receiver cancels") << false << true;
}

void tst_HostOperations::operationsFromListen()
{
    QFETCH(bool, fromSender);
    QFETCH(bool, cancel);
    const QString name = QStringLiteral("operate-%1-%2").arg(int(fromSender)).arg(int(cancel));
    const QString receiverDir = m_run.filePath(name + QStringLiteral("/receiver"));
    const QString senderDir = m_run.filePath(name + QStringLiteral("/sender"));
    const QString source = m_run.filePath(name + QStringLiteral("/source.bin"));
    const QByteArray content = patternBytes(kFileSize, 5);
    QVERIFY(writeSource(source, content));
    HostProcess receiver(m_receiverSide.enterPrefix(), listenArguments(receiverDir), settings(), m_sides.home());
    const QString receiverPort = startListener(receiver);
    QVERIFY2(!receiverPort.isEmpty(), qPrintable(receiver.report()));
    HostProcess sender(m_senderSide.enterPrefix(), listenArguments(senderDir), settings(), m_sides.home());
    QVERIFY2(!startListener(sender).isEmpty(), qPrintable(sender.report()));
    sender.writeLine(QStringLiteral("send-file %1:%2 %3").arg(kReceiverAddress, receiverPort, source));
    QString line;
    QVERIFY2(sender.waitForLine(QStringLiteral("sending %1 owner ").arg(source), &line, kStartTimeoutMs),
             qPrintable(sender.report()));
    const QString owner = line.section(QLatin1Char(' '), -1);
    QVERIFY2(waitForProgress(receiver, owner, 20, kTransferTimeoutMs), qPrintable(receiver.report()));

    HostProcess &actor = fromSender ? sender : receiver;
    HostProcess &peer = fromSender ? receiver : sender;
    const QString head = QStringLiteral("file %1 ").arg(owner);
    auto seen = [&](HostProcess &host, const QString &status) {
        return QTest::qWaitFor([&] { return !host.linesStartingWith(head).filter(status).isEmpty(); }, kTransferTimeoutMs);
    };
    if (cancel) {
        actor.writeLine(QStringLiteral("cancel %1").arg(owner));
        QVERIFY2(seen(actor, QStringLiteral(" status 15 (cancel requested)")), qPrintable(actor.report()));
        QVERIFY2(seen(actor, QStringLiteral(" status 10 (failed) result 4 (cancelled)")), qPrintable(actor.report()));
        QVERIFY2(seen(peer, QStringLiteral(" status 10 (failed) result 21 (cancelled by the peer)")), qPrintable(peer.report()));
        // The partial download goes with it; the source stays.
        QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(QDir(receiverDir).filePath(QStringLiteral("source.bin"))), kStartTimeoutMs);
        QCOMPARE(readFile(source), content);
        return;
    }
    actor.writeLine(QStringLiteral("pause %1").arg(owner));
    QVERIFY2(seen(actor, QStringLiteral(" status 12 (pause requested)")), qPrintable(actor.report()));
    QVERIFY2(seen(actor, QStringLiteral(" status 5 (pause sent)")), qPrintable(actor.report()));
    QVERIFY2(seen(peer, QStringLiteral(" status 5 (pause sent)")), qPrintable(peer.report()));
    actor.writeLine(QStringLiteral("resume %1").arg(owner));
    QVERIFY2(seen(actor, QStringLiteral(" status 13 (resume requested)")), qPrintable(actor.report()));
    QVERIFY2(seen(receiver, QStringLiteral(" status 8 (finished)")), qPrintable(receiver.report()));
    QVERIFY2(seen(sender, QStringLiteral(" status 8 (finished)")), qPrintable(sender.report()));
    QCOMPARE(readFile(QDir(receiverDir).filePath(QStringLiteral("source.bin"))), content);
}

// The receiving process is killed mid-file; a third device that holds a copy of the receiver's
// record (owner id, file id, length, digest: all it needs to name the file) asks the sender to
// continue. Only the device the transfer was made with may: the stranger is refused and no byte
// moves, and the sender keeps its record for the real receiver.
void tst_HostOperations::recoveryRefusedForAnotherDevice()
{
    const QString receiverDir = m_run.filePath(QStringLiteral("stranger/receiver"));
    const QString senderDir = m_run.filePath(QStringLiteral("stranger/sender"));
    const QString strangerDir = m_run.filePath(QStringLiteral("stranger/stranger"));
    const QString source = m_run.filePath(QStringLiteral("stranger/source.bin"));
    const QByteArray content = patternBytes(kFileSize, 6);
    QVERIFY(writeSource(source, content));
    auto receiver = std::make_unique<HostProcess>(m_receiverSide.enterPrefix(), listenArguments(receiverDir), settings(),
                                                  m_sides.home());
    const QString receiverPort = startListener(*receiver);
    QVERIFY2(!receiverPort.isEmpty(), qPrintable(receiver->report()));
    HostProcess sender(m_senderSide.enterPrefix(), listenArguments(senderDir), settings(), m_sides.home());
    const QString senderPort = startListener(sender);
    QVERIFY2(!senderPort.isEmpty(), qPrintable(sender.report()));
    sender.writeLine(QStringLiteral("send-file %1:%2 %3").arg(kReceiverAddress, receiverPort, source));
    QString line;
    QVERIFY2(sender.waitForLine(QStringLiteral("sending %1 owner ").arg(source), &line, kStartTimeoutMs),
             qPrintable(sender.report()));
    const QString owner = line.section(QLatin1Char(' '), -1);
    QVERIFY2(waitForProgress(*receiver, owner, 20, kTransferTimeoutMs), qPrintable(receiver->report()));
    receiver->kill();
    QVERIFY(QTest::qWaitFor([&] { return !receiver->isRunning(); }, kStartTimeoutMs));
    QVERIFY2(QTest::qWaitFor([&] { return !sender.linesStartingWith(QStringLiteral("file %1 ").arg(owner)).filter(QStringLiteral(" status 10 (failed)")).isEmpty(); },
                             kStartTimeoutMs),
             qPrintable(sender.report()));

    const QString record = QStringLiteral("%1_receive.config").arg(owner);
    QVERIFY(QDir().mkpath(strangerDir + QStringLiteral("/config")));
    QVERIFY(QFile::copy(receiverDir + QStringLiteral("/config/") + record, strangerDir + QStringLiteral("/config/") + record));
    const QString partial = QDir(receiverDir).filePath(QStringLiteral(".source.bin.nfpart"));
    const QByteArray before = readFile(partial);
    QVERIFY(!before.isEmpty() && before.size() < kFileSize);
    const QStringList senderRecords = QDir(senderDir + QStringLiteral("/config")).entryList(QDir::Files);
    QVERIFY(!senderRecords.isEmpty());

    HostProcess stranger(m_strangerSide.enterPrefix(),
                         {QStringLiteral("recover"), QStringLiteral("--to"),
                          QStringLiteral("%1:%2").arg(kSenderStrangerSide, senderPort), QStringLiteral("--settings"),
                          QStringLiteral("-"), QStringLiteral("--download-dir"), strangerDir, owner},
                         settings(), m_sides.home());
    QVERIFY(stranger.start());
    QVERIFY2(stranger.waitForExit(kTransferTimeoutMs), qPrintable(stranger.report()));
    QVERIFY2(stranger.exitCode() != 0, qPrintable(stranger.report()));
    QVERIFY2(!stranger.lines().filter(QStringLiteral("status 10 (failed)")).isEmpty(), qPrintable(stranger.report()));
    QVERIFY2(stranger.lines().filter(QStringLiteral("status 8 (finished)")).isEmpty(), qPrintable(stranger.report()));
    QCOMPARE(readFile(partial), before);
    QCOMPARE(QDir(senderDir + QStringLiteral("/config")).entryList(QDir::Files), senderRecords);
}

QTEST_GUILESS_MAIN(tst_HostOperations)
#include "tst_hostoperations.moc"
