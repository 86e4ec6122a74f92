// The example host's file commands between two devices, each a host process in a network
// namespace of the test's own: with addresses of their own the two draw their ids from seeds of
// their own, as two machines do.
#include "FileBytes.h"
#include "HostProcess.h"
#include "NetNamespace.h"

#include <QDir>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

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

// Where a case runs two hosts, both get this same pair. It holds no resume key, so a case using it
// alone runs without one unless the environment supplies it.
QMap<QString, QVariant> admission()
{
    return {{QStringLiteral("LocalAuthToken"), QStringLiteral("Rk6yP3aN1dJ3sG0p")},
            {QStringLiteral("LocalAuthSecretKey"), QStringLiteral("y6R0mL4hD3oU1qJ0kZ5eL0bP5tX2eA9h")}};
}

QMap<QString, QVariant> withResumeKey()
{
    QMap<QString, QVariant> settings = admission();
    settings.insert(QStringLiteral("ResumeFileKey"), kResumeKey);
    return settings;
}

// True only when the whole array was accepted. The file is closed on return, so a host started
// afterwards finds the bytes on disk.
bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// A file that cannot be opened reads as empty, which lets a caller poll for a file that does not
// exist yet.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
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
    void failedFilesAreReported_data();
    void failedFilesAreReported();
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

    // The home directory handed to each host process. It is shared by the cases, unlike m_run.
    QTemporaryDir m_home;
    std::unique_ptr<QTemporaryDir> m_run; // one per case: sources, both download directories
    // Made once in initTestCase() and used by all cases; each host enters its side through
    // enterPrefix().
    NetNamespace m_receiverSide;
    NetNamespace m_senderSide;
};

// A skip here skips the whole class. Lacking the host program or the right to make namespaces is a
// matter of the machine and so not a failure.
void tst_HostFiles::initTestCase()
{
    if (HostProcess::executable().isEmpty())
        QSKIP("built without the example host");
    const QString reason = NetNamespace::unavailableReason();
    if (!reason.isEmpty())
        QSKIP(qPrintable(reason));
    QVERIFY(m_home.isValid());
    QString error;
    // The second namespace is not tried when the first fails, so the error text still belongs to
    // the one that failed.
    if (!m_receiverSide.create(&error) || !m_senderSide.create(&error))
        QSKIP(qPrintable(QStringLiteral("cannot make network namespaces here: %1").arg(error)));
    // Once both namespaces exist, failing to link them counts as a failure, not as a skip.
    QVERIFY2(NetNamespace::join(m_receiverSide, kReceiverAddress, m_senderSide, kSenderAddress, &error),
             qPrintable(error));
}

// Runs before each data row too. Replacing the pointer deletes the former directory, so no row
// sees files saved by another. The two download directories are not made here.
void tst_HostFiles::init()
{
    m_run = std::make_unique<QTemporaryDir>();
    QVERIFY(m_run->isValid());
    QVERIFY(QDir(m_run->path()).mkpath(QStringLiteral("outbox")));
}

// Returns an empty string when the host does not start or does not report in time, so callers test
// for that and print the host's report. The process belongs to the caller and must stay in scope
// as long as the port is used.
QString tst_HostFiles::startListener(HostProcess &listener)
{
    if (!listener.start())
        return QString();
    QString line;
    if (!listener.waitForLine(QStringLiteral("listening "), &line, kStartTimeoutMs))
        return QString();
    // Drops the 10 characters of "listening ", so "listening 40123" gives "40123".
    return line.mid(10);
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

// A block is 512000 bytes. In the last row 1100000 bytes make two full blocks and a rest of 76000,
// 512000 fill exactly one block, and 3 need only a short one, so the files end at different turns.
void tst_HostFiles::filesArriveIdentical_data()
{
    QTest::addColumn<QList<qint64>>("sizes");
    QTest::newRow("empty") << QList<qint64>{0};
    QTest::newRow("one byte") << QList<qint64>{1};
    // A block and one byte: the last block holds one byte.
    QTest::newRow("512001 bytes") << QList<qint64>{512001};
    // Several files on one channel take turns.
    QTest::newRow("three at once") << QList<qint64>{1100000, 512000, 3};
}

void tst_HostFiles::filesArriveIdentical()
{
    QFETCH(QList<qint64>, sizes);
    HostProcess listener(m_receiverSide.enterPrefix(), listenArguments(), withResumeKey(), m_home.path());
    const QString port = startListener(listener);
    QVERIFY2(!port.isEmpty(), qPrintable(listener.report()));

    QStringList paths;
    QList<QByteArray> contents;
    for (int i = 0; i < sizes.size(); ++i) {
        contents.append(patternBytes(sizes.at(i), i + 1));
        // The index keeps the names apart, which matters because the owner ids are looked up by
        // path below.
        paths.append(m_run->filePath(QStringLiteral("outbox/file-%1.bin").arg(i)));
        QVERIFY(writeFile(paths.last(), contents.last()));
    }
    HostProcess sender(m_senderSide.enterPrefix(), sendArguments(port, paths), withResumeKey(), m_home.path());
    QVERIFY(sender.start());
    // The sender's output is read only after it has exited, so its list of lines is complete by
    // then.
    QVERIFY2(sender.waitForExit(kTransferTimeoutMs), qPrintable(sender.report()));
    QVERIFY2(sender.exitCode() == 0, qPrintable(sender.report()));

    // Each file: its owner id from the first report, then its end, under that id.
    static const QRegularExpression ownerLine(QStringLiteral("^sending (.+) owner (\\d+)$"));
    // Keyed by path, so a repeated line for one file would not raise the count. The size check
    // below therefore shows that as many different paths were announced as were sent.
    QMap<QString, QString> owners;
    for (const QString &line : sender.linesStartingWith(QStringLiteral("sending "))) {
        const QRegularExpressionMatch match = ownerLine.match(line);
        // A line that starts like an announcement but does not fit the pattern fails here, instead
        // of being passed over and missed later.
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
        // The prefix stops at the colon because the test does not know the sender's port. A null
        // pointer is passed since only the arrival of such a line matters here.
        QVERIFY2(listener.waitForLine(prefix, nullptr, kStartTimeoutMs), qPrintable(listener.report()));
        static const QRegularExpression finished(QStringLiteral(" status 8 \\(finished\\) result 0 \\(success\\) saved (.+)$"));
        // Progress lines share the prefix but do not match the pattern, so only the finishing line
        // sets the path.
        for (const QString &line : listener.linesStartingWith(prefix)) {
            const QRegularExpressionMatch match = finished.match(line);
            if (match.hasMatch())
                saved = match.captured(1);
        }
        QVERIFY2(!saved.isEmpty(), qPrintable(listener.report()));
        // The file must lie directly in the receiver's download directory, not in a folder below
        // it or in the sender's.
        QCOMPARE(QFileInfo(saved).absolutePath(), m_run->filePath(QStringLiteral("receiver")));
        QCOMPARE(readFile(saved), contents.at(i));
        // Only a file of more than one block must have reported progress: 512001 and 1100000 bytes
        // are checked, 512000 and 3 are not.
        if (sizes.at(i) > 512000) {
            QVERIFY2(!listener.linesStartingWith(prefix).filter(QStringLiteral(" progress ")).isEmpty(),
                     qPrintable(listener.report()));
        }
    }
}

// For "missing" nothing is created at the path, for "directory" a folder is. Both must end with
// the same status and result.
void tst_HostFiles::failedFilesAreReported_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("expectedEnd");
    // Each once left the send at status 1 for ever.
    QTest::newRow("missing source") << "missing" << "status 10 (failed) result 8 (file missing or not creatable)";
    QTest::newRow("a directory") << "directory" << "status 10 (failed) result 8 (file missing or not creatable)";
}

void tst_HostFiles::failedFilesAreReported()
{
    QFETCH(QString, kind);
    QFETCH(QString, expectedEnd);
    HostProcess listener(m_receiverSide.enterPrefix(), listenArguments(), admission(), m_home.path());
    const QString port = startListener(listener);
    QVERIFY2(!port.isEmpty(), qPrintable(listener.report()));
    const QString good = m_run->filePath(QStringLiteral("outbox/good.bin"));
    QVERIFY(writeFile(good, patternBytes(70000)));
    const QString bad = m_run->filePath(QStringLiteral("outbox/bad"));
    if (kind == QLatin1String("directory"))
        QVERIFY(QDir().mkpath(bad));

    // One bad file fails the run, the good one beside it still arrives.
    HostProcess sender(m_senderSide.enterPrefix(), sendArguments(port, {good, bad}), admission(), m_home.path());
    QVERIFY(sender.start());
    QVERIFY2(sender.waitForExit(kTransferTimeoutMs), qPrintable(sender.report()));
    // The exit code speaks for the whole run: one failed file makes it 1 although the other
    // finished.
    QCOMPARE(sender.exitCode(), 1);
    const QStringList ends = sender.linesStartingWith(QStringLiteral("done "));
    // Each file gets one closing line, the failed one included.
    QCOMPARE(ends.size(), 2);
    // value(0) gives an empty string when no line names the file, so the check fails with the
    // sender's report instead of reading past the end.
    QVERIFY2(ends.filter(QStringLiteral("done %1 owner ").arg(bad)).value(0).endsWith(expectedEnd), qPrintable(sender.report()));
    QVERIFY2(ends.filter(QStringLiteral("done %1 owner ").arg(good)).value(0).endsWith(QStringLiteral("status 8 (finished) result 0 (success)")),
             qPrintable(sender.report()));
    // Polled, because the sender's exit does not say that the receiver has finished writing. Until
    // the file can be opened readFile() gives an empty array, which does not match.
    QTRY_COMPARE_WITH_TIMEOUT(readFile(m_run->filePath(QStringLiteral("receiver/good.bin"))), patternBytes(70000),
                              kStartTimeoutMs);
}

void tst_HostFiles::unreachedPeerEndsTheSend()
{
    const QString path = m_run->filePath(QStringLiteral("outbox/lost.bin"));
    QVERIFY(writeFile(path, patternBytes(10)));
    // This case starts no listener, so nothing at the receiver's address answers on this port.
    QStringList arguments = sendArguments(QStringLiteral("9"), {path});
    // Added after the path, so the host has to accept options there. The short timeout lets it
    // give up well before the test's own limit.
    arguments << QStringLiteral("--timeout") << QStringLiteral("2000");
    HostProcess sender(m_senderSide.enterPrefix(), arguments, admission(), m_home.path());
    QVERIFY(sender.start());
    QVERIFY2(sender.waitForExit(kTransferTimeoutMs), qPrintable(sender.report()));
    QCOMPARE(sender.exitCode(), 1);
    QVERIFY2(sender.lines().contains(QStringLiteral("no answer from the peer")), qPrintable(sender.report()));
    // Without a connection no file is announced, so no owner id was handed out.
    QVERIFY(sender.linesStartingWith(QStringLiteral("sending ")).isEmpty());
}

void tst_HostFiles::onATerminalProgressIsABar()
{
    if (QStandardPaths::findExecutable(QStringLiteral("script")).isEmpty())
        QSKIP("no script(1) to give the host a terminal");
    HostProcess listener(m_receiverSide.enterPrefix(), listenArguments(), admission(), m_home.path());
    const QString port = startListener(listener);
    QVERIFY2(!port.isEmpty(), qPrintable(listener.report()));
    const QString path = m_run->filePath(QStringLiteral("outbox/shown.bin"));
    // Large enough for the bar to be drawn, and a round figure: 3000000 bytes appear as 3.0 MB,
    // the total that the pattern below expects.
    QVERIFY(writeFile(path, patternBytes(3000000)));
    // script gives the host a terminal; the settings go on the command line, since a terminal
    // would echo standard input.
    QStringList prefix = m_senderSide.enterPrefix();
    // The words after the script text become $0 and $*, the host's path and its arguments. They
    // are joined into one command line that a second shell splits again, so none may hold a space.
    // The -e option hands on the host's exit code, which is checked below, and /dev/null takes the
    // typescript.
    prefix << QStringLiteral("sh") << QStringLiteral("-c") << QStringLiteral("exec script -qefc \"$0 $*\" /dev/null");
    QStringList arguments{QStringLiteral("send-file"), QStringLiteral("--to"), kReceiverAddress + QLatin1Char(':') + port, path};
    const QMap<QString, QVariant> settings = admission();
    // Each setting becomes a pair such as --setting Key=value, in place of the map that other
    // cases give to HostProcess.
    for (auto it = settings.constBegin(); it != settings.constEnd(); ++it)
        arguments << QStringLiteral("--setting") << QStringLiteral("%1=%2").arg(it.key(), it.value().toString());
    // The settings map is empty because they are already among the arguments.
    HostProcess sender(prefix, arguments, {}, m_home.path());
    // The terminal takes standard error too.
    sender.setLibraryLog(false);
    QVERIFY(sender.start());
    QVERIFY2(sender.waitForExit(kTransferTimeoutMs), qPrintable(sender.report()));
    QVERIFY2(sender.exitCode() == 0, qPrintable(sender.report()));
    // Drawn in place: a carriage return and a cleared line, then bytes, percent, speed and
    // time left; the tenth lines are not printed.
    const QString output = sender.lines().join(QLatin1Char('\n'));
    // Matches text such as "[####----------------] 20% 0.6/3.0 MB 12.5 MB/s 00:01 left" after the
    // code that clears the line. The bar is 20 characters wide, and the time may be dashes while
    // it is unknown.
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

// Only the sender's key varies; the listener runs without one in all three rows, so what is
// counted depends on the sending side.
void tst_HostFiles::resumeKeyComesFromSettingOrEnvironment()
{
    QFETCH(bool, inSettings);
    QFETCH(bool, inEnvironment);
    HostProcess listener(m_receiverSide.enterPrefix(), listenArguments(), admission(), m_home.path());
    const QString port = startListener(listener);
    QVERIFY2(!port.isEmpty(), qPrintable(listener.report()));
    const QString path = m_run->filePath(QStringLiteral("outbox/keyed.bin"));
    QVERIFY(writeFile(path, patternBytes(1000)));
    HostProcess sender(m_senderSide.enterPrefix(), sendArguments(port, {path}), inSettings ? withResumeKey() : admission(),
                       m_home.path());
    // Has to be set before start(), as a process receives its environment when it is launched.
    if (inEnvironment)
        sender.setEnvironment(QStringLiteral("NEARFIELD_RESUME_FILE_KEY"), kResumeKey);
    // The texts to count are named before the start so that no early line is missed; loggedCount()
    // reads the totals after the exit.
    for (const QString &needle : {QStringLiteral("_send.config"), QStringLiteral("no resume files are written"), kResumeKey})
        sender.countLogLines(needle);
    QVERIFY(sender.start());
    QVERIFY2(sender.waitForExit(kTransferTimeoutMs), qPrintable(sender.report()));
    QVERIFY2(sender.exitCode() == 0, qPrintable(sender.report()));
    // The sender wrote its resume file (removed at the end) only with a key; the key itself is
    // never shown.
    const bool keyed = inSettings || inEnvironment;
    // With a key the file name is logged and the notice is not; without one it is the other way
    // round. In the "neither" row the first count is 0 and the second above 0.
    QCOMPARE(sender.loggedCount(QStringLiteral("_send.config")) > 0, keyed);
    QCOMPARE(sender.loggedCount(QStringLiteral("no resume files are written")) > 0, !keyed);
    QCOMPARE(sender.loggedCount(kResumeKey), 0);
    QVERIFY(!sender.lines().join(QLatin1Char('\n')).contains(kResumeKey));
}

void tst_HostFiles::listenTakesCommandsFromInput()
{
    HostProcess receiver(m_receiverSide.enterPrefix(), listenArguments(), admission(), m_home.path());
    const QString port = startListener(receiver);
    QVERIFY2(!port.isEmpty(), qPrintable(receiver.report()));
    const QString target = kReceiverAddress + QLatin1Char(':') + port;
    // The sending side is itself a listener here, and the transfer is started by a line on its
    // input, not by its arguments.
    HostProcess sender(m_senderSide.enterPrefix(),
                       {QStringLiteral("listen"), QStringLiteral("--settings"), QStringLiteral("-"),
                        QStringLiteral("--download-dir"), m_run->filePath(QStringLiteral("sender"))},
                       admission(), m_home.path());
    // Its port is not needed, but waiting for it makes sure the host is up before commands are
    // written.
    QVERIFY2(!startListener(sender).isEmpty(), qPrintable(sender.report()));

    // Bad commands are answered and change nothing.
    sender.writeLine(QStringLiteral("frobnicate 1"));
    // These three lack a path, an owner id and a port in turn. Each must be refused by a line of
    // its own, in the order written, since the checks below go by position.
    sender.writeLine(QStringLiteral("send-file %1").arg(target));
    sender.writeLine(QStringLiteral("pause"));
    sender.writeLine(QStringLiteral("recover 10.78.0.1 123"));
    // A path may hold spaces.
    const QString path = m_run->filePath(QStringLiteral("outbox/with space.bin"));
    // More than one block of 512000 bytes, so at least one progress line is due.
    QVERIFY(writeFile(path, patternBytes(600000, 7)));
    sender.writeLine(QStringLiteral("send-file %1 %2").arg(target, path));
    // The end of input leaves it listening: the send goes on and ends.
    sender.closeInput();
    QString line;
    QVERIFY2(sender.waitForLine(QStringLiteral("sending %1 owner ").arg(path), &line, kStartTimeoutMs), qPrintable(sender.report()));
    // Takes the last word, the owner id. Counting from the end keeps the space in the path from
    // shifting the fields.
    const QString owner = line.section(QLatin1Char(' '), -1);
    // The sender's lines say "to" and the full target with its port, where the receiver's say
    // "from".
    QVERIFY2(sender.waitForLine(QStringLiteral("file %1 to %2 status 8 (finished)").arg(owner, target), nullptr, kTransferTimeoutMs),
             qPrintable(sender.report()));
    QVERIFY2(!sender.linesStartingWith(QStringLiteral("file %1 to %2 progress ").arg(owner, target)).isEmpty(),
             qPrintable(sender.report()));
    const QStringList refused = sender.linesStartingWith(QStringLiteral("command refused: "));
    // Exactly four: the valid send-file line with the space in its path must not be refused as
    // well.
    QCOMPARE(refused.size(), 4);
    QVERIFY(refused.at(0).contains(QStringLiteral("unknown command \"frobnicate\"")));
    QVERIFY(refused.at(1).contains(QStringLiteral("send-file needs HOST:PORT PATH")));
    QVERIFY(refused.at(2).contains(QStringLiteral("pause needs OWNER_ID")));
    QVERIFY(refused.at(3).contains(QStringLiteral("10.78.0.1")));
    QCOMPARE(readFile(m_run->filePath(QStringLiteral("receiver/with space.bin"))), patternBytes(600000, 7));
    // Checked last, after the input has ended and the transfer is done, as neither may end the
    // host.
    QVERIFY(sender.isRunning());
}

void tst_HostFiles::listenQuitsWhenTold()
{
    HostProcess listener(m_receiverSide.enterPrefix(), listenArguments(), admission(), m_home.path());
    QVERIFY2(!startListener(listener).isEmpty(), qPrintable(listener.report()));
    listener.writeLine(QStringLiteral("quit"));
    // The shorter limit is enough because no transfer is running that would have to end first.
    QVERIFY2(listener.waitForExit(kStartTimeoutMs), qPrintable(listener.report()));
    QCOMPARE(listener.exitCode(), 0);
}

void tst_HostFiles::overlongInputLineIsDropped()
{
    // Input without newlines must not grow the host's buffer without limit.
    HostProcess listener(m_receiverSide.enterPrefix(), listenArguments(), admission(), m_home.path());
    QVERIFY2(!startListener(listener).isEmpty(), qPrintable(listener.report()));
    // One line of 1048576 characters. The two short commands after it show that the host finds the
    // start of the next line again and obeys it.
    listener.writeLine(QString(1024 * 1024, QLatin1Char('x')));
    listener.writeLine(QStringLiteral("frobnicate"));
    listener.writeLine(QStringLiteral("quit"));
    QVERIFY2(listener.waitForExit(kStartTimeoutMs), qPrintable(listener.report()));
    QCOMPARE(listener.exitCode(), 0);
    const QStringList refused = listener.linesStartingWith(QStringLiteral("command refused: "));
    // The long line is dropped and not answered as an unknown command; only the short one is
    // refused.
    QCOMPARE(refused.size(), 1);
    QVERIFY(refused.front().contains(QStringLiteral("\"frobnicate\"")));
    // The notice of the dropped line goes to standard error, apart from the command answers.
    QVERIFY2(!listener.errorLines().filter(QStringLiteral("was dropped")).isEmpty(), qPrintable(listener.report()));
}

QTEST_GUILESS_MAIN(tst_HostFiles)
#include "tst_hostfiles.moc"
