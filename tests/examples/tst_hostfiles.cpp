// The example host's file commands between two devices, each a host process in a network
// namespace of the test's own: with addresses of their own the two draw their ids from seeds of
// their own, as two machines do.
#include "FileBytes.h"
#include "HostProcess.h"
#include "HostSides.h"
#include "NetNamespace.h"
#include "nearfield/core/TransferSizes_p.h"

#include <QDir>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>

namespace {

// The receiver's address is what senders connect to; the sender's address is what the receiver
// prints in its "file ... from" lines. The cases compare that text exactly.
const QString kReceiverAddress = QStringLiteral("10.78.0.1");
const QString kSenderAddress = QStringLiteral("10.78.0.2");
// Serves as the key and also as the text searched for in the sender's output and log, to show that
// it does not appear there.
const QString kResumeKey = QStringLiteral("0f1e2d3c4b5a69788796a5b4c3d2e1f0");
// The hosts are slower under the sanitizers; every wait below is bounded by these.
constexpr int kStartTimeoutMs = 20000;
// An upper bound, not a delay: a wait ends as soon as the host exits or prints the line.
constexpr int kTransferTimeoutMs = 90000;

QMap<QString, QVariant> admission()
{
    return {{QStringLiteral("LocalAuthToken"), QStringLiteral("Rk5wM2qT8zV4nB7x")},
            {QStringLiteral("LocalAuthSecretKey"), QStringLiteral("y6U1iO3pA5sD7fG9hJ2kL4zX6cV8bN0m")}};
}

QMap<QString, QVariant> withResumeKey()
{
    QMap<QString, QVariant> settings = admission();
    settings.insert(QStringLiteral("ResumeFileKey"), kResumeKey);
    return settings;
}

QMap<QString, QVariant> discoveryKeys()
{
    return {{QStringLiteral("DiscoverDataKey"), QStringLiteral("q0123456789abcdef0123456789abcde")},
            {QStringLiteral("DiscoverDataIv"), QStringLiteral("v0123456789abcde")}};
}

} // namespace

class tst_HostFiles : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void filesArriveIdentical_data();
    void filesArriveIdentical();
    void failedFilesAreReported();
    void refusedSenderLearnsWhy_data();
    void refusedSenderLearnsWhy();
    void discoveryFieldsAreEscaped();
    void nothingDiscoveredFails();
    void unreachedPeerEndsTheSend();
    void onATerminalProgressIsABar();
    void resumeKeyComesFromSettingOrEnvironment_data();
    void resumeKeyComesFromSettingOrEnvironment();
    void listenTakesCommandsFromInput();
    void listenQuitsWhenTold();
    void overlongInputLineIsDropped();

private:
    // A listener in the receiver's namespace with its own download directory; its port.
    QString startListener(HostProcess &listener);
    // Both argument builders name directories inside m_run, so they may be called only after
    // init() has made it.
    QStringList listenArguments() const;
    QStringList sendArguments(const QString &port, const QStringList &paths) const;

    std::unique_ptr<QTemporaryDir> m_run; // one per case: sources, both download directories
    HostSides m_sides;
    NetNamespace &m_receiverSide = m_sides.first();
    NetNamespace &m_senderSide = m_sides.second();
};

void tst_HostFiles::initTestCase()
{
    SET_UP_HOST_SIDES(m_sides, kReceiverAddress, kSenderAddress);
    QString error;
    QVERIFY2(m_sides.addDefaultRoutes(&error), qPrintable(error));
}

// Runs before each data row too. Replacing the pointer deletes the former directory, so no row
// sees files saved by another. The two download directories are not made here.
void tst_HostFiles::init()
{
    m_run = std::make_unique<QTemporaryDir>();
    QVERIFY(m_run->isValid());
    QVERIFY(QDir(m_run->path()).mkpath(QStringLiteral("outbox")));
}

QString tst_HostFiles::startListener(HostProcess &listener)
{
    return listener.startListening(kStartTimeoutMs);
}

QStringList tst_HostFiles::listenArguments() const
{
    // The dash makes the host read its settings from standard input, where HostProcess supplies
    // them.
    return {QStringLiteral("listen"), QStringLiteral("--settings"), QStringLiteral("-"), QStringLiteral("--download-dir"),
            m_run->filePath(QStringLiteral("receiver"))};
}

QStringList tst_HostFiles::sendArguments(const QString &port, const QStringList &paths) const
{
    // The paths come last and may be several; each becomes a file of its own in the one run.
    return QStringList{QStringLiteral("send-file"), QStringLiteral("--to"), kReceiverAddress + QLatin1Char(':') + port,
                       QStringLiteral("--settings"), QStringLiteral("-"), QStringLiteral("--download-dir"),
                       m_run->filePath(QStringLiteral("sender"))}
           + paths;
}

void tst_HostFiles::filesArriveIdentical_data()
{
    QTest::addColumn<QList<qint64>>("sizes");
    QTest::newRow("empty") << QList<qint64>{0};
    QTest::newRow("one byte") << QList<qint64>{1};
    // A block and one byte: the last block holds one byte.
    QTest::newRow("one block and a byte") << QList<qint64>{Nearfield::Sizes::FileBlockBytes + 1};
    // Several files on one channel take turns.
    QTest::newRow("three at once") << QList<qint64>{1100000, Nearfield::Sizes::FileBlockBytes, 3};
}

void tst_HostFiles::filesArriveIdentical()
{
    QFETCH(QList<qint64>, sizes);
    HostProcess listener(m_receiverSide.enterPrefix(), listenArguments(), withResumeKey(), m_sides.home());
    const QString port = startListener(listener);
    QVERIFY2(!port.isEmpty(), qPrintable(listener.report()));

    QStringList paths;
    QList<QByteArray> contents;
    for (int i = 0; i < sizes.size(); ++i) {
        contents.append(patternBytes(sizes.at(i), i + 1));
        paths.append(m_run->filePath(QStringLiteral("outbox/file-%1.bin").arg(i)));
        QVERIFY(writeFile(paths.last(), contents.last()));
    }
    HostProcess sender(m_senderSide.enterPrefix(), sendArguments(port, paths), withResumeKey(), m_sides.home());
    QVERIFY(sender.start());
    QVERIFY2(sender.waitForExit(kTransferTimeoutMs), qPrintable(sender.report()));
    QVERIFY2(sender.exitCode() == 0, qPrintable(sender.report()));

    // Each file: its owner id from the first report, then its end, under that id.
    static const QRegularExpression ownerLine(QStringLiteral("^sending (.+) owner (\\d+)$"));
    QMap<QString, QString> owners;
    for (const QString &line : sender.linesStartingWith(QStringLiteral("sending "))) {
        const QRegularExpressionMatch match = ownerLine.match(line);
        QVERIFY2(match.hasMatch(), qPrintable(line));
        owners.insert(match.captured(1), match.captured(2));
    }
    QCOMPARE(owners.size(), paths.size());
    for (int i = 0; i < paths.size(); ++i) {
        const QString owner = owners.value(paths.at(i));
        QVERIFY2(!owner.isEmpty(), qPrintable(sender.report()));
        QVERIFY2(sender.lines().contains(QStringLiteral("done %1 owner %2 status 8 (finished) result 0 (success)")
                                             .arg(paths.at(i), owner)),
                 qPrintable(sender.report()));
        // Not on a terminal: plain lines, no bar drawn in place.
        QVERIFY(!sender.lines().join(QString()).contains(QLatin1Char('\r')));

        // The receiver printed where the file went; the copy is the file.
        const QString prefix = QStringLiteral("file %1 from %2:").arg(owner, kSenderAddress);
        QString saved;
        QVERIFY2(listener.waitForLine(prefix, nullptr, kStartTimeoutMs), qPrintable(listener.report()));
        static const QRegularExpression finished(QStringLiteral(" status 8 \\(finished\\) result 0 \\(success\\) saved (.+)$"));
        for (const QString &line : listener.linesStartingWith(prefix)) {
            const QRegularExpressionMatch match = finished.match(line);
            if (match.hasMatch())
                saved = match.captured(1);
        }
        QVERIFY2(!saved.isEmpty(), qPrintable(listener.report()));
        QCOMPARE(QFileInfo(saved).absolutePath(), m_run->filePath(QStringLiteral("receiver")));
        QCOMPARE(readFile(saved), contents.at(i));
        if (sizes.at(i) > Nearfield::Sizes::FileBlockBytes) {
            QVERIFY2(!listener.linesStartingWith(prefix).filter(QStringLiteral(" progress ")).isEmpty(),
                     qPrintable(listener.report()));
        }
    }
    // The sender's normal end is a close, not a failure.
    QVERIFY2(QTest::qWaitFor([&] { return !listener.linesStartingWith(QStringLiteral("socket %1:").arg(kSenderAddress)).filter(QStringLiteral(" state 9 (closed) error 2 (remote closed)")).isEmpty(); },
                             kStartTimeoutMs),
             qPrintable(listener.report()));
}

void tst_HostFiles::failedFilesAreReported()
{
    // The receiver has no room for one of two files: it refuses that one, the run fails, the
    // other still arrives, and the sender's line says why in words (it once said only
    // "result 8 (file missing or not creatable)", as for a missing source).
    const QString receiverDir = m_run->filePath(QStringLiteral("receiver"));
    QVERIFY(QDir().mkpath(receiverDir));
    QStringList prefix = m_receiverSide.enterPrefix();
    prefix << QStringLiteral("unshare") << QStringLiteral("-m") << QStringLiteral("sh") << QStringLiteral("-c")
           << QStringLiteral("mount -t tmpfs -o size=256k tmpfs '%1' && exec \"$0\" \"$@\"").arg(receiverDir);
    HostProcess listener(prefix, listenArguments(), admission(), m_sides.home());
    const QString port = startListener(listener);
    if (port.isEmpty() && listener.report().contains(QStringLiteral("mount")))
        QSKIP("cannot mount a small file system here");
    QVERIFY2(!port.isEmpty(), qPrintable(listener.report()));
    const QString good = m_run->filePath(QStringLiteral("outbox/good.bin"));
    QVERIFY(writeFile(good, patternBytes(70000)));
    const QString big = m_run->filePath(QStringLiteral("outbox/big.bin"));
    QVERIFY(writeFile(big, patternBytes(1000000, 2)));

    HostProcess sender(m_senderSide.enterPrefix(), sendArguments(port, {good, big}), admission(), m_sides.home());
    QVERIFY(sender.start());
    QVERIFY2(sender.waitForExit(kTransferTimeoutMs), qPrintable(sender.report()));
    QCOMPARE(sender.exitCode(), 1);
    const QStringList ends = sender.linesStartingWith(QStringLiteral("done "));
    QCOMPARE(ends.size(), 2);
    QVERIFY2(ends.filter(QStringLiteral("done %1 owner ").arg(big)).value(0).endsWith(QStringLiteral("status 10 (failed) result 8 (file missing or not creatable)")),
             qPrintable(sender.report()));
    QVERIFY2(ends.filter(QStringLiteral("done %1 owner ").arg(good)).value(0).endsWith(QStringLiteral("status 8 (finished) result 0 (success)")),
             qPrintable(sender.report()));
    QVERIFY2(!sender.linesStartingWith(QStringLiteral("cause: the peer could not take the file")).isEmpty(),
             qPrintable(sender.report()));
    // One summary: what arrived, in bytes and time.
    QVERIFY2(sender.lines().filter(QRegularExpression(QStringLiteral("^1 file, 70000 bytes in [0-9.]+ s, [0-9.]+ MB/s$"))).size() == 1,
             qPrintable(sender.report()));
    QVERIFY2(listener.waitForLine(QStringLiteral("cause: the download could not be created"), nullptr, kStartTimeoutMs),
             qPrintable(listener.report()));
    // Mounted inside the listener's own mount namespace: read the copy through it.
    QVERIFY2(listener.waitForLine(QStringLiteral("file "), nullptr, kStartTimeoutMs), qPrintable(listener.report()));
    QVERIFY2(QTest::qWaitFor([&] { return !listener.lines().filter(QStringLiteral(" status 8 (finished) ")).isEmpty(); }, kStartTimeoutMs),
             qPrintable(listener.report()));
}

void tst_HostFiles::refusedSenderLearnsWhy_data()
{
    QTest::addColumn<QString>("differs");
    QTest::addColumn<QString>("said");
    QTest::addColumn<QString>("lastLine");
    // Once "state 5 (pong)", "result 24 (task quit)" and "state 9 (failed) error 2 (remote closed)".
    QTest::newRow("token") << "LocalAuthToken" << "state 9 (failed) error 24 (token refused)" << "0 files, 0 bytes";
    // Once 20 s of silence on both sides: a peer drops what it cannot decipher without a word.
    QTest::newRow("secret key") << "LocalAuthSecretKey" << "LocalAuthSecretKey differs" << "gave up: no report for 4.0 s";
}

void tst_HostFiles::refusedSenderLearnsWhy()
{
    QFETCH(QString, differs);
    QFETCH(QString, said);
    QFETCH(QString, lastLine);
    HostProcess listener(m_receiverSide.enterPrefix(), listenArguments(), admission(), m_sides.home());
    const QString port = startListener(listener);
    QVERIFY2(!port.isEmpty(), qPrintable(listener.report()));
    const QString path = m_run->filePath(QStringLiteral("outbox/refused.bin"));
    QVERIFY(writeFile(path, patternBytes(1000)));
    QMap<QString, QVariant> other = admission();
    QString value = other.value(differs).toString();
    std::reverse(value.begin(), value.end());
    other.insert(differs, value);
    QStringList arguments = sendArguments(port, {path});
    arguments << QStringLiteral("--timeout") << QStringLiteral("1000");
    HostProcess sender(m_senderSide.enterPrefix(), arguments, other, m_sides.home());
    sender.setLibraryLog(false);
    QVERIFY(sender.start());
    QVERIFY2(sender.waitForExit(kTransferTimeoutMs), qPrintable(sender.report()));
    QCOMPARE(sender.exitCode(), 1);
    QVERIFY2(sender.lines().join(QLatin1Char('\n')).contains(said), qPrintable(sender.report()));
    QVERIFY2(sender.lines().last().startsWith(lastLine), qPrintable(sender.report()));
    // The refusing side says so too; a secret is never shown.
    if (differs == QLatin1String("LocalAuthToken"))
        QVERIFY2(listener.waitForLine(QStringLiteral("cause: the token was refused"), nullptr, kStartTimeoutMs),
                 qPrintable(listener.report()));
    for (const QVariant &secret : other)
        QVERIFY(!sender.lines().join(QLatin1Char('\n')).contains(secret.toString()));
}

void tst_HostFiles::discoveryFieldsAreEscaped()
{
    // Regression: fields were printed as the service sent them (a uuid with a newline could
    // print a "found" line of its own; this library refuses to announce line breaks, so the
    // service here sends other control characters).
    HostProcess service(m_receiverSide.enterPrefix(),
                        {QStringLiteral("listen"), QStringLiteral("--announce"), QStringLiteral("printer"),
                         QStringLiteral("--type"), QStringLiteral("8"), QStringLiteral("--notify-interval"),
                         QStringLiteral("200"), QStringLiteral("--uuid"), QStringLiteral("u1\x1b[31m\tred"),
                         QStringLiteral("--data"), QStringLiteral("\x1b[2J"), QStringLiteral("--settings"), QStringLiteral("-")},
                        discoveryKeys(), m_sides.home());
    QVERIFY2(!startListener(service).isEmpty(), qPrintable(service.report()));
    HostProcess searcher(m_senderSide.enterPrefix(), {QStringLiteral("discover"), QStringLiteral("printer"),
                                                      QStringLiteral("--type"), QStringLiteral("8"),
                                                      QStringLiteral("--timeout"), QStringLiteral("3000"),
                                                      QStringLiteral("--settings"), QStringLiteral("-")},
                         discoveryKeys(), m_sides.home());
    searcher.setLibraryLog(false);
    QVERIFY(searcher.start());
    QVERIFY2(searcher.waitForExit(kStartTimeoutMs), qPrintable(searcher.report()));
    QVERIFY2(searcher.exitCode() == 0, qPrintable(searcher.report() + service.report()));
    QVERIFY2(searcher.lines().join(QString()).contains(QStringLiteral("data0=\\x1b[2J")), qPrintable(searcher.report()));
    const QStringList found = searcher.linesStartingWith(QStringLiteral("found "));
    QVERIFY2(!found.isEmpty(), qPrintable(searcher.report()));
    QVERIFY2(found.front().contains(QStringLiteral("uuid u1\\x1b[31m\\tred address %1:").arg(kReceiverAddress)),
             qPrintable(found.front()));
    QVERIFY2(!searcher.lines().join(QString()).contains(QChar(0x1b)), qPrintable(searcher.report()));
    // One line per change, not one per answer: a service announcing five times a second is
    // online, then alive, nothing more.
    QVERIFY2(found.size() <= 2, qPrintable(searcher.report()));
}

void tst_HostFiles::nothingDiscoveredFails()
{
    // Once exit 0 whatever was found. In the sender's namespace, where nothing announces.
    HostProcess searcher(m_senderSide.enterPrefix(), {QStringLiteral("discover"), QStringLiteral("nobody"),
                                                      QStringLiteral("--timeout"), QStringLiteral("1500")},
                         {}, m_sides.home());
    searcher.setLibraryLog(false);
    QVERIFY(searcher.start());
    QVERIFY2(searcher.waitForExit(kStartTimeoutMs), qPrintable(searcher.report()));
    QCOMPARE(searcher.exitCode(), 1);
    QVERIFY2(searcher.lines().last().startsWith(QStringLiteral("nothing found: no service nobody answered")),
             qPrintable(searcher.report()));
}

void tst_HostFiles::unreachedPeerEndsTheSend()
{
    const QString path = m_run->filePath(QStringLiteral("outbox/lost.bin"));
    QVERIFY(writeFile(path, patternBytes(10)));
    QStringList arguments = sendArguments(QStringLiteral("9"), {path});
    arguments << QStringLiteral("--timeout") << QStringLiteral("2000");
    HostProcess sender(m_senderSide.enterPrefix(), arguments, admission(), m_sides.home());
    QVERIFY(sender.start());
    QVERIFY2(sender.waitForExit(kTransferTimeoutMs), qPrintable(sender.report()));
    QCOMPARE(sender.exitCode(), 1);
    QVERIFY2(sender.lines().contains(QStringLiteral("no answer from the peer")), qPrintable(sender.report()));
    QVERIFY(sender.linesStartingWith(QStringLiteral("sending ")).isEmpty());
}

void tst_HostFiles::onATerminalProgressIsABar()
{
    if (QStandardPaths::findExecutable(QStringLiteral("script")).isEmpty())
        QSKIP("no script(1) to give the host a terminal");
    HostProcess listener(m_receiverSide.enterPrefix(), listenArguments(), admission(), m_sides.home());
    const QString port = startListener(listener);
    QVERIFY2(!port.isEmpty(), qPrintable(listener.report()));
    const QString path = m_run->filePath(QStringLiteral("outbox/shown.bin"));
    QVERIFY(writeFile(path, patternBytes(3000000)));
    // script gives the host a terminal; the settings go on the command line, since a terminal
    // would echo standard input.
    QStringList prefix = m_senderSide.enterPrefix();
    prefix << QStringLiteral("sh") << QStringLiteral("-c") << QStringLiteral("exec script -qefc \"$0 $*\" /dev/null");
    QStringList arguments{QStringLiteral("send-file"), QStringLiteral("--to"), kReceiverAddress + QLatin1Char(':') + port, path};
    const QMap<QString, QVariant> settings = admission();
    for (auto it = settings.constBegin(); it != settings.constEnd(); ++it)
        arguments << QStringLiteral("--setting") << QStringLiteral("%1=%2").arg(it.key(), it.value().toString());
    HostProcess sender(prefix, arguments, {}, m_sides.home());
    // The terminal takes standard error too.
    sender.setLibraryLog(false);
    QVERIFY(sender.start());
    QVERIFY2(sender.waitForExit(kTransferTimeoutMs), qPrintable(sender.report()));
    QVERIFY2(sender.exitCode() == 0, qPrintable(sender.report()));
    // Drawn in place: a carriage return and a cleared line, then bytes, percent, speed and
    // time left; the tenth lines are not printed.
    const QString output = sender.lines().join(QLatin1Char('\n'));
    static const QRegularExpression bar(QStringLiteral("\\x1b\\[K\\[[#-]{20}\\] +\\d+% [0-9.]+/3\\.0 MB [0-9.]+ MB/s [0-9-]+:[0-9-]+ left"));
    QVERIFY2(bar.match(output).hasMatch() && output.contains(QLatin1Char('\r')), qPrintable(sender.report()));
    QVERIFY2(!output.contains(QStringLiteral(" progress ")), qPrintable(sender.report()));
}

void tst_HostFiles::resumeKeyComesFromSettingOrEnvironment_data()
{
    QTest::addColumn<bool>("inSettings");
    QTest::addColumn<bool>("inEnvironment");
    QTest::newRow("setting") << true << false;
    QTest::newRow("environment") << false << true;
    QTest::newRow("neither") << false << false;
}

void tst_HostFiles::resumeKeyComesFromSettingOrEnvironment()
{
    QFETCH(bool, inSettings);
    QFETCH(bool, inEnvironment);
    HostProcess listener(m_receiverSide.enterPrefix(), listenArguments(), admission(), m_sides.home());
    const QString port = startListener(listener);
    QVERIFY2(!port.isEmpty(), qPrintable(listener.report()));
    const QString path = m_run->filePath(QStringLiteral("outbox/keyed.bin"));
    QVERIFY(writeFile(path, patternBytes(1000)));
    HostProcess sender(m_senderSide.enterPrefix(), sendArguments(port, {path}), inSettings ? withResumeKey() : admission(),
                       m_sides.home());
    if (inEnvironment)
        sender.setEnvironment(QStringLiteral("NEARFIELD_RESUME_FILE_KEY"), kResumeKey);
    for (const QString &needle : {QStringLiteral("_send.config"), QStringLiteral("no resume files are written"), kResumeKey})
        sender.countLogLines(needle);
    QVERIFY(sender.start());
    QVERIFY2(sender.waitForExit(kTransferTimeoutMs), qPrintable(sender.report()));
    QVERIFY2(sender.exitCode() == 0, qPrintable(sender.report()));
    // The sender kept a resume file (removed at the end, or never written as the file ended
    // first) only with a key; the key itself is never shown.
    const bool keyed = inSettings || inEnvironment;
    QCOMPARE(sender.loggedCount(QStringLiteral("_send.config")) > 0, keyed);
    QCOMPARE(sender.loggedCount(QStringLiteral("no resume files are written")) > 0, !keyed);
    QCOMPARE(sender.loggedCount(kResumeKey), 0);
    QVERIFY(!sender.lines().join(QLatin1Char('\n')).contains(kResumeKey));
}

void tst_HostFiles::listenTakesCommandsFromInput()
{
    HostProcess receiver(m_receiverSide.enterPrefix(), listenArguments(), admission(), m_sides.home());
    const QString port = startListener(receiver);
    QVERIFY2(!port.isEmpty(), qPrintable(receiver.report()));
    const QString target = kReceiverAddress + QLatin1Char(':') + port;
    HostProcess sender(m_senderSide.enterPrefix(),
                       {QStringLiteral("listen"), QStringLiteral("--settings"), QStringLiteral("-"),
                        QStringLiteral("--download-dir"), m_run->filePath(QStringLiteral("sender"))},
                       admission(), m_sides.home());
    QVERIFY2(!startListener(sender).isEmpty(), qPrintable(sender.report()));

    // Bad commands are answered and change nothing.
    sender.writeLine(QStringLiteral("frobnicate 1"));
    sender.writeLine(QStringLiteral("send-file %1").arg(target));
    sender.writeLine(QStringLiteral("pause"));
    sender.writeLine(QStringLiteral("recover 10.78.0.1 123"));
    // Once no answer at all.
    sender.writeLine(QStringLiteral("pause 123"));
    sender.writeLine(QStringLiteral("cancel 123"));
    sender.writeLine(QStringLiteral("send-file %1 %2").arg(target, m_run->filePath(QStringLiteral("outbox"))));
    // A path may hold spaces.
    const QString path = m_run->filePath(QStringLiteral("outbox/with space.bin"));
    QVERIFY(writeFile(path, patternBytes(600000, 7)));
    sender.writeLine(QStringLiteral("send-file %1 %2").arg(target, path));
    // The end of input leaves it listening: the send goes on and ends.
    sender.closeInput();
    QString line;
    QVERIFY2(sender.waitForLine(QStringLiteral("sending %1 owner ").arg(path), &line, kStartTimeoutMs), qPrintable(sender.report()));
    const QString owner = line.section(QLatin1Char(' '), -1);
    QVERIFY2(sender.waitForLine(QStringLiteral("file %1 to %2 status 8 (finished)").arg(owner, target), nullptr, kTransferTimeoutMs),
             qPrintable(sender.report()));
    QVERIFY2(!sender.linesStartingWith(QStringLiteral("file %1 to %2 progress ").arg(owner, target)).isEmpty(),
             qPrintable(sender.report()));
    const QStringList refused = sender.linesStartingWith(QStringLiteral("command refused: "));
    QCOMPARE(refused.size(), 7);
    QVERIFY(refused.at(0).contains(QStringLiteral("unknown command \"frobnicate\"")));
    QVERIFY(refused.at(1).contains(QStringLiteral("send-file needs HOST:PORT PATH")));
    QVERIFY(refused.at(2).contains(QStringLiteral("pause needs OWNER_ID")));
    QVERIFY(refused.at(3).contains(QStringLiteral("10.78.0.1")));
    QCOMPARE(refused.at(4), QStringLiteral("command refused: no transfer 123"));
    QCOMPARE(refused.at(5), QStringLiteral("command refused: no transfer 123"));
    QVERIFY2(refused.at(6).contains(QStringLiteral("outbox is a directory")), qPrintable(refused.at(6)));
    // The receiver said where files go before it listened, and named the download when it
    // accepted it (its partial name until complete), not only once it was saved.
    QVERIFY2(receiver.lines().contains(QStringLiteral("downloads go to %1").arg(m_run->filePath(QStringLiteral("receiver")))),
             qPrintable(receiver.report()));
    QVERIFY2(QTest::qWaitFor([&] { return !receiver.lines().filter(QStringLiteral(" status 3 (accepted) result 0 (success) into %1").arg(m_run->filePath(QStringLiteral("receiver/.with space.bin.nfpart")))).isEmpty(); }, kStartTimeoutMs),
             qPrintable(receiver.report()));
    QCOMPARE(readFile(m_run->filePath(QStringLiteral("receiver/with space.bin"))), patternBytes(600000, 7));
    QVERIFY(sender.isRunning());
}

void tst_HostFiles::listenQuitsWhenTold()
{
    HostProcess listener(m_receiverSide.enterPrefix(), listenArguments(), admission(), m_sides.home());
    QVERIFY2(!startListener(listener).isEmpty(), qPrintable(listener.report()));
    listener.writeLine(QStringLiteral("quit"));
    QVERIFY2(listener.waitForExit(kStartTimeoutMs), qPrintable(listener.report()));
    QCOMPARE(listener.exitCode(), 0);
}

void tst_HostFiles::overlongInputLineIsDropped()
{
    // Input without newlines must not grow the host's buffer without limit.
    HostProcess listener(m_receiverSide.enterPrefix(), listenArguments(), admission(), m_sides.home());
    QVERIFY2(!startListener(listener).isEmpty(), qPrintable(listener.report()));
    listener.writeLine(QString(1024 * 1024, QLatin1Char('x')));
    listener.writeLine(QStringLiteral("frobnicate"));
    listener.writeLine(QStringLiteral("quit"));
    QVERIFY2(listener.waitForExit(kStartTimeoutMs), qPrintable(listener.report()));
    QCOMPARE(listener.exitCode(), 0);
    const QStringList refused = listener.linesStartingWith(QStringLiteral("command refused: "));
    QCOMPARE(refused.size(), 1);
    QVERIFY(refused.front().contains(QStringLiteral("\"frobnicate\"")));
    QVERIFY2(!listener.errorLines().filter(QStringLiteral("was dropped")).isEmpty(), qPrintable(listener.report()));
}

QTEST_GUILESS_MAIN(tst_HostFiles)
#include "tst_hostfiles.moc"
