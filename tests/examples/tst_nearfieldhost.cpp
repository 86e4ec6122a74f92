// The example host as a new user meets it: bad input is refused before anything starts, with
// one line naming the value and exit status 2; by default the output is the host's own story.

#include "HostProcess.h"

#include <QDir>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

namespace {
// Milliseconds a test waits for a host to exit or to report its listening port. It bounds the
// test's patience and is not a time-out given to the host; failedConnectTellsTheCauseFirst passes
// --timeout 3000, well below it, so the host gives up first.
constexpr int kRunTimeoutMs = 20000;

// The two settings that let a command get past the check for LocalAuthToken, so that a row can
// reach the error it is about. Keep both values at 16 characters or more: localSideIsCheckedFirst
// leaves shorter ones out when it checks that no setting's value is printed.
const QMap<QString, QVariant> kLocalAdmission{{QStringLiteral("LocalAuthToken"), QStringLiteral("Zq8wM1gN9xP8lB9a")},
                                              {QStringLiteral("LocalAuthSecretKey"),
                                               QStringLiteral("H7cJ2kL9mQ4wE8rT1yU6iO3pA5sD0fG2")}};

int indexOfLine(const QStringList &lines, const QString &needle)
{
    for (int i = 0; i < lines.size(); ++i) {
        if (lines.at(i).contains(needle))
            return i;
    }
    return -1;
}
} // namespace

// Runs the host as a separate process and judges it by its exit status, output lines and error
// lines. Qt Test calls initTestCase first, then runs a test once for each row of its _data
// function. The empty first argument given to HostProcess is where tst_HostOperations passes the
// prefix that enters a network namespace; here both ends of a connection meet on loopback instead.
class tst_NearfieldHost : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void badInputIsRefused_data();
    void badInputIsRefused();
    void localSideIsCheckedFirst_data();
    void localSideIsCheckedFirst();
    void makeSettingsAreFreshAndAdmit();
    void versionAndHelp_data();
    void versionAndHelp();
    void bracketedIpv6Connects();
    void listenOnAPortInUseSaysWhy();
    void failedConnectTellsTheCauseFirst();
    void demoIsAShortStory_data();
    void demoIsAShortStory();

private:
    // Handed to the host processes as their home and also used for the files the tests make:
    // a-folder, good.bin and made-0.ini and made-1.ini. These stay from one test to the next, and
    // absent.bin must never be created here, because rows rely on its absence.
    QTemporaryDir m_home;
};

void tst_NearfieldHost::initTestCase()
{
    // A QSKIP in initTestCase skips the whole class, so a build without the host reports skipped
    // tests and not failures.
    if (HostProcess::executable().isEmpty())
        QSKIP("built without the example host");
    QVERIFY(m_home.isValid());
}

// Rows for badInputIsRefused: the command line, the settings, and a text the single error line
// must contain. Where a value is missing altogether, that text is the option, setting or
// placeholder the user has to supply, such as HOST:PORT.
void tst_NearfieldHost::badInputIsRefused_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QVariantMap>("settings");
    QTest::addColumn<QString>("named");
    // Must have exactly the type of the settings column, since Qt Test checks the type of each
    // streamed value when the row is built. QVariantMap is an alias of this map type, so it
    // matches.
    const QMap<QString, QVariant> none;
    // Each of these was once taken silently (a port out of range listened on another port, a
    // port that was no number on a random one, a missing file fell back to other settings).
    QTest::newRow("port above 65535") << QStringList{"listen", "--port", "70000"} << none << "70000";
    QTest::newRow("port not a number") << QStringList{"listen", "--port", "abc"} << none << "abc";
    // The value is attached with = so that its leading dash belongs to the port and does not look
    // like another option.
    QTest::newRow("negative port") << QStringList{"listen", "--port=-1"} << none << "-1";
    QTest::newRow("port without value") << QStringList{"listen", "--port"} << none << "--port";
    QTest::newRow("missing settings file")
        << QStringList{"listen", "--settings", "/nonexistent/nearfield.ini"} << none << "/nonexistent/nearfield.ini";
    QTest::newRow("setting without =") << QStringList{"listen", "--setting", "Foo"} << none << "Foo";
    QTest::newRow("time-out not a number")
        << QStringList{"connect", "127.0.0.1:9", "--timeout", "abc"} << none << "abc";
    QTest::newRow("time-out zero") << QStringList{"connect", "127.0.0.1:9", "--timeout", "0"} << none << "--timeout";
    QTest::newRow("verify type 7") << QStringList{"connect", "127.0.0.1:9", "--verify-type", "7"} << none << "7";
    // The expected text is the corrected spelling, which the argument does not contain, so merely
    // repeating the user's input would not pass. Without brackets the last group cannot be told
    // from a port.
    QTest::newRow("IPv6 without brackets") << QStringList{"connect", "::1:4464"} << none << "[::1]:4464";
    QTest::newRow("target port 0") << QStringList{"connect", "127.0.0.1:0"} << none << "127.0.0.1:0";
    QTest::newRow("target without port") << QStringList{"connect", "127.0.0.1"} << none << "127.0.0.1";
    QTest::newRow("target host name") << QStringList{"connect", "peer.example:4464"} << none << "peer.example:4464";
    QTest::newRow("IPv4 in brackets") << QStringList{"connect", "[127.0.0.1]:4464"} << none << "[127.0.0.1]:4464";
    QTest::newRow("connect without target") << QStringList{"connect"} << none << "HOST:PORT";
    QTest::newRow("extra argument") << QStringList{"connect", "127.0.0.1:9", "more"} << none << "more";
    QTest::newRow("unknown command") << QStringList{"frobnicate"} << none << "frobnicate";
    QTest::newRow("unknown option") << QStringList{"listen", "--bogus"} << none << "--bogus";
    QTest::newRow("option of another command")
        << QStringList{"listen", "--to", "127.0.0.1:9"} << none << "--to";
    QTest::newRow("switch with a value") << QStringList{"listen", "--plain=yes"} << none << "--plain";
    QTest::newRow("announce-only option without --announce")
        << QStringList{"listen", "--uuid", "0123456789abcdef0123456789abcdef"} << none << "--uuid";
    QTest::newRow("discovery mask not a number")
        << QStringList{"discover", "printer", "--type", "ssdp"} << none << "ssdp";
    // A number followed by a unit has to be refused as a whole, not read as 10 with the rest
    // dropped.
    QTest::newRow("keep-alive not a number")
        << QStringList{"discover", "printer", "--keep-alive", "10s"} << none << "10s";
    QTest::newRow("discover without a name") << QStringList{"discover"} << none << "NAME";
    QTest::newRow("send-message without --to") << QStringList{"send-message", "hi"} << none << "--to";
    QTest::newRow("send-file without --to") << QStringList{"send-file", "a.bin"} << none << "--to";
    // Admission settings are supplied so that the missing path is the first thing wrong. The next
    // row has a path but no settings and must name LocalAuthToken instead.
    QTest::newRow("send-file without a path")
        << QStringList{"send-file", "--to", "127.0.0.1:9"} << kLocalAdmission << "PATH...";
    QTest::newRow("send-file without admission settings")
        << QStringList{"send-file", "--to", "127.0.0.1:9", "a.bin"} << none << "LocalAuthToken";
    QTest::newRow("download directory is a file")
        << QStringList{"listen", "--download-dir", "/etc/hostname"} << none << "/etc/hostname";
    QTest::newRow("recover without an owner id") << QStringList{"recover", "--to", "127.0.0.1:9"} << none << "OWNER_ID";
    // The quotes are part of the expected text: a bare 2 could turn up elsewhere in the message,
    // while "2" in quotes points at the surplus id.
    QTest::newRow("recover, two owner ids")
        << QStringList{"recover", "--to", "127.0.0.1:9", "1", "2"} << kLocalAdmission << "\"2\"";
    QTest::newRow("send-message, bad --to")
        << QStringList{"send-message", "--to", "127.0.0.1:99999", "hi"} << kLocalAdmission << "127.0.0.1:99999";
    // Once ended in "result 4" and "state 9 error 24", with the cause only in the library's log.
    QTest::newRow("send-message without admission settings")
        << QStringList{"send-message", "--to", "127.0.0.1:9", "hi"} << none << "LocalAuthToken";
    // Type 1 is a legal value, unlike 7 above, but it depends on a setting that is absent here, so
    // the message must name that setting and not the option.
    QTest::newRow("send-message, verify type 1 without a session")
        << QStringList{"send-message", "--to", "127.0.0.1:9", "--verify-type", "1", "hi"} << kLocalAdmission
        << "SessionId";
}

void tst_NearfieldHost::badInputIsRefused()
{
    QFETCH(QStringList, arguments);
    QFETCH(QVariantMap, settings);
    QFETCH(QString, named);
    HostProcess host({}, arguments, settings, m_home.path());
    // The library's log would arrive on standard error too, and the count of exactly one error
    // line below would then fail.
    host.setLibraryLog(false);
    QVERIFY(host.start());
    QVERIFY2(host.waitForExit(kRunTimeoutMs), qPrintable(host.report()));
    // Status 2 means the input was refused. A run that began and then failed ends with 1, as in
    // listenOnAPortInUseSaysWhy.
    QCOMPARE(host.exitCode(), 2);
    // Nothing started: no output, and one line on standard error that names the value.
    QVERIFY2(host.lines().isEmpty(), qPrintable(host.report()));
    // Also guards the next line: QCOMPARE leaves the function when it fails, so front() is not
    // reached on an empty list.
    QCOMPARE(host.errorLines().size(), 1);
    QVERIFY2(host.errorLines().front().contains(named), qPrintable(host.errorLines().front()));
}

void tst_NearfieldHost::localSideIsCheckedFirst_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QVariantMap>("settings");
    QTest::addColumn<QString>("environment"); // NAME=VALUE, or empty
    QTest::addColumn<QString>("named");
    QTest::addColumn<QString>("said");
    // Each was once found only after connecting (exit 1, "result 8" naming no path), or not
    // at all (a directory was neither sent nor refused, a bad key turned recovery off).
    const QString missing = m_home.filePath(QStringLiteral("absent.bin"));
    // filePath only builds a name. The folder and good.bin are made in the test body, before the
    // host starts.
    const QString folder = m_home.filePath(QStringLiteral("a-folder"));
    const QString good = m_home.filePath(QStringLiteral("good.bin"));
    const QStringList send{"send-file", "--to", "127.0.0.1:9", "--settings", "-"};
    // Valid hexadecimal digits, but 16 of them where 32 are required, so length is the one fault.
    const QMap<QString, QVariant> shortKey{{QStringLiteral("ResumeFileKey"), QStringLiteral("0123456789abcdef")}};
    QMap<QString, QVariant> withShortKey = kLocalAdmission;
    // Merges the map in, giving the two admission settings plus the short key. Admission is
    // therefore satisfied and the key is what gets refused.
    withShortKey.insert(shortKey);
    QMap<QString, QVariant> misspelt = kLocalAdmission;
    // The value is a well-formed key of 32 digits; the lower-case k in the name is the only
    // mistake, so the message has to come from checking names.
    misspelt.insert(QStringLiteral("ResumeFilekey"), QStringLiteral("0123456789abcdef0123456789abcdef"));
    QTest::newRow("missing source") << send + QStringList{missing} << kLocalAdmission << QString() << missing
                                    << "no such file";
    // The good file comes first, so a host that checked each source just before sending it would
    // begin with good.bin and not end with status 2 and no output.
    QTest::newRow("second of two sources missing")
        << send + QStringList{good, missing} << kLocalAdmission << QString() << missing << "no such file";
    QTest::newRow("a directory") << send + QStringList{folder} << kLocalAdmission << QString() << folder
                                 << "is a directory";
    // A directory cannot be made below a regular file, and good.bin is one.
    QTest::newRow("download directory under a file")
        << send + QStringList{"--download-dir", good + "/in", good} << kLocalAdmission << QString() << good + "/in"
        << "download directory";
    QTest::newRow("download directory on a read-only file system")
        << QStringList{"listen", "--download-dir", "/proc/nearfield-in"} << QVariantMap() << QString()
        << "/proc/nearfield-in" << "cannot be made";
    QTest::newRow("resume key too short") << send + QStringList{good} << withShortKey << QString() << "ResumeFileKey"
                                          << "32 hexadecimal characters";
    // The counterpart of the short key: the length of 32 is right and only the leading zz is not
    // hexadecimal. The message must name the variable the user set, not the setting it stands for.
    QTest::newRow("resume key from the environment, not hexadecimal")
        << QStringList{"listen"} << QVariantMap() << "NEARFIELD_RESUME_FILE_KEY=zz23456789abcdef0123456789abcdef"
        << "NEARFIELD_RESUME_FILE_KEY" << "32 hexadecimal characters";
    QTest::newRow("resume key misspelt") << send + QStringList{good} << misspelt << QString() << "ResumeFilekey"
                                         << "did you mean ResumeFileKey";
    QTest::newRow("recover with a short key")
        << QStringList{"recover", "--to", "127.0.0.1:9", "--settings", "-", "1"} << withShortKey << QString()
        << "ResumeFileKey" << "32 hexadecimal characters";
}

void tst_NearfieldHost::localSideIsCheckedFirst()
{
    QFETCH(QStringList, arguments);
    QFETCH(QVariantMap, settings);
    QFETCH(QString, environment);
    QFETCH(QString, named);
    QFETCH(QString, said);
    // mkpath also succeeds when the folder exists already, so every row can repeat this set-up in
    // the shared directory.
    QVERIFY(QDir(m_home.path()).mkpath(QStringLiteral("a-folder")));
    QFile good(m_home.filePath(QStringLiteral("good.bin")));
    QVERIFY(good.open(QIODevice::WriteOnly) && good.write("x") == 1);
    // Closing flushes the byte to disk before another process looks at the file.
    good.close();
    HostProcess host({}, arguments, settings, m_home.path());
    host.setLibraryLog(false);
    // Splits at the first = only: section 0 is the name, and everything from section 1 on is the
    // value, even if it holds further = signs. It has to happen before start(), as a process
    // receives its environment when it is launched.
    if (!environment.isEmpty())
        host.setEnvironment(environment.section(QLatin1Char('='), 0, 0), environment.section(QLatin1Char('='), 1));
    QVERIFY(host.start());
    QVERIFY2(host.waitForExit(kRunTimeoutMs), qPrintable(host.report()));
    QCOMPARE(host.exitCode(), 2);
    // Nothing started: no output at all, one line naming the path or setting and what is wrong.
    QVERIFY2(host.lines().isEmpty(), qPrintable(host.report()));
    QCOMPARE(host.errorLines().size(), 1);
    const QString line = host.errorLines().front();
    // Both texts must be in the same line: a message with the path but no reason fails, and so
    // does a reason without the path.
    QVERIFY2(line.contains(named) && line.contains(said), qPrintable(line));
    // A key is named, never shown.
    for (const QVariant &value : settings)
        QVERIFY2(value.toString().size() < 16 || !line.contains(value.toString()), qPrintable(line));
}

void tst_NearfieldHost::makeSettingsAreFreshAndAdmit()
{
    // Two runs make two different sets, in the settings-file format, that a listener and a
    // sender given the same file admit each other with.
    QStringList files;
    // One map per run, kept so that the two sets can be compared key by key after the loop.
    QList<QMap<QString, QString>> made;
    for (int run = 0; run < 2; ++run) {
        HostProcess maker({}, {"make-settings"}, {}, m_home.path());
        maker.setLibraryLog(false);
        QVERIFY(maker.start());
        QVERIFY2(maker.waitForExit(kRunTimeoutMs), qPrintable(maker.report()));
        QCOMPARE(maker.exitCode(), 0);
        QMap<QString, QString> values;
        // Reads the output as a settings file: lines starting with ; are comments, and the rest
        // count when they hold an =. The split is at the first =, so a value may contain that
        // sign.
        for (const QString &line : maker.lines()) {
            if (!line.startsWith(QLatin1Char(';')) && line.contains(QLatin1Char('=')))
                values.insert(line.section(QLatin1Char('='), 0, 0), line.section(QLatin1Char('='), 1));
        }
        // QMap returns its keys sorted, hence the alphabetical list. The comparison is exact: a
        // missing name fails it, and so does an additional one.
        QCOMPARE(values.keys(), QStringList({"LocalAuthSecretKey", "LocalAuthToken", "ResumeFileKey"}));
        QCOMPARE(values.value("LocalAuthToken").size(), 16);
        QCOMPARE(values.value("LocalAuthSecretKey").size(), 32);
        QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-f]{32}$")).match(values.value("ResumeFileKey")).hasMatch());
        made.append(values);
        files.append(m_home.filePath(QStringLiteral("made-%1.ini").arg(run)));
        // Local to the loop body, so its destructor closes and flushes the file at the end of the
        // round, before the listener below opens it.
        QFile file(files.last());
        QVERIFY(file.open(QIODevice::WriteOnly));
        // The output is saved whole, comment lines included, as a user would get it by redirecting
        // it to a file. This also proves that the host can read back what it printed.
        file.write(maker.lines().join(QLatin1Char('\n')).toUtf8() + '\n');
    }
    // The check of the names above has shown that both maps hold the same keys, so value() does
    // not fall back to an empty string here. One value shared by the two runs is enough to fail.
    for (const QString &key : made.front().keys())
        QVERIFY(made.at(0).value(key) != made.at(1).value(key));

    // The settings argument is empty, so admission can come only from the generated file. The
    // sender below is given the same file; the second set would hold a different token and secret.
    HostProcess listener({}, {"listen", "--settings", files.at(0)}, {}, m_home.path());
    const QString port = listener.startListening(kRunTimeoutMs);
    QVERIFY2(!port.isEmpty(), qPrintable(listener.report()));
    QVERIFY2(listener.linesStartingWith(QStringLiteral("note: ")).isEmpty(), qPrintable(listener.report()));
    HostProcess sender({}, {"send-message", "--to", "127.0.0.1:" + port, "--settings", files.at(0), "hi"}, {},
                       m_home.path());
    QVERIFY(sender.start());
    QVERIFY2(sender.waitForExit(kRunTimeoutMs), qPrintable(sender.report()));
    QCOMPARE(sender.exitCode(), 0);
}

// Each expected text must stand within a single line of the output, because indexOfLine looks at
// one line at a time. Rewrapping the help text can therefore break these rows.
void tst_NearfieldHost::versionAndHelp_data()
{
    QTest::addColumn<QString>("option");
    QTest::addColumn<QString>("expected");
    QTest::newRow("version") << "--version" << "library version ";
    QTest::newRow("help: exit codes") << "--help" << "Exit status: 0 done; 1 the run failed";
    QTest::newRow("help: default time-out") << "--help" << "(default 5000)";
    QTest::newRow("help: options of a command") << "--help" << "Options: --to, --wait-answer, --timeout";
}

void tst_NearfieldHost::versionAndHelp()
{
    QFETCH(QString, option);
    QFETCH(QString, expected);
    HostProcess host({}, {option}, {}, m_home.path());
    host.setLibraryLog(false);
    QVERIFY(host.start());
    QVERIFY2(host.waitForExit(kRunTimeoutMs), qPrintable(host.report()));
    QCOMPARE(host.exitCode(), 0);
    QVERIFY2(indexOfLine(host.lines(), expected) >= 0, qPrintable(host.report()));
    // Help and version count as a successful run: they go to standard output with status 0, and
    // standard error stays empty.
    QVERIFY2(host.errorLines().isEmpty(), qPrintable(host.report()));
}

void tst_NearfieldHost::bracketedIpv6Connects()
{
    // Port 0 lets the system pick a free port, so runs do not collide over a fixed number.
    // startListening returns the port actually chosen, and the client cannot be built before it is
    // known.
    HostProcess listener({}, {"listen", "--port", "0"}, kLocalAdmission, m_home.path());
    const QString port = listener.startListening(kRunTimeoutMs);
    QVERIFY2(!port.isEmpty(), qPrintable(listener.report()));
    HostProcess client({}, {"connect", QStringLiteral("[::1]:%1").arg(port)}, kLocalAdmission, m_home.path());
    QVERIFY(client.start());
    QVERIFY2(client.waitForExit(kRunTimeoutMs), qPrintable(client.report()));
    QCOMPARE(client.exitCode(), 0);
    // contains() on a string list compares whole lines, so the address must be printed back with
    // its brackets and the chosen port, and nothing may follow the state.
    QVERIFY2(client.lines().contains(QStringLiteral("socket [::1]:%1 state 5 (pong)").arg(port)),
             qPrintable(client.report()));
}

void tst_NearfieldHost::listenOnAPortInUseSaysWhy()
{
    // Regression: a failed bind said only "listen failed on port P".
    HostProcess first({}, {"listen", "--port", "0"}, {}, m_home.path());
    const QString port = first.startListening(kRunTimeoutMs);
    QVERIFY2(!port.isEmpty(), qPrintable(first.report()));
    // The first host is still in scope and holds the port; ending it earlier would let the second
    // one bind successfully.
    HostProcess second({}, {"listen", "--port", port}, {}, m_home.path());
    second.setLibraryLog(false);
    QVERIFY(second.start());
    QVERIFY2(second.waitForExit(kRunTimeoutMs), qPrintable(second.report()));
    // Status 1, not 2: the port number is valid input, and the failure shows only when the host
    // tries to bind.
    QCOMPARE(second.exitCode(), 1);
    QVERIFY2(second.lines().contains(QStringLiteral("listen failed on port %1: The bound address is already in use").arg(port)),
             qPrintable(second.report()));
}

void tst_NearfieldHost::failedConnectTellsTheCauseFirst()
{
    // Regression: "no answer from the peer" came before the state change that said why.
    HostProcess client({}, {"connect", "127.0.0.1:9", "--timeout", "3000"}, kLocalAdmission, m_home.path());
    QVERIFY(client.start());
    QVERIFY2(client.waitForExit(kRunTimeoutMs), qPrintable(client.report()));
    QCOMPARE(client.exitCode(), 1);
    const int cause = indexOfLine(client.lines(), QStringLiteral("socket 127.0.0.1:9 state 9 (failed) error 1 (connection refused)"));
    const int verdict = client.lines().indexOf(QStringLiteral("no answer from the peer"));
    // Testing verdict > cause with cause at 0 or above also covers a missing verdict: with cause
    // at 3 and no verdict line, -1 > 3 is false and the test fails.
    QVERIFY2(cause >= 0 && verdict > cause, qPrintable(client.report()));
}

void tst_NearfieldHost::demoIsAShortStory_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("libraryLog");
    QTest::newRow("enciphered") << QStringList{"demo"} << false;
    QTest::newRow("plain") << QStringList{"demo", "--plain"} << false;
    QTest::newRow("verbose") << QStringList{"demo", "--verbose"} << true;
}

void tst_NearfieldHost::demoIsAShortStory()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, libraryLog);
    HostProcess demo({}, arguments, {}, m_home.path());
    // Applied to the verbose row as well, so the log found there is due to the --verbose argument
    // and not to the way the test starts the host.
    demo.setLibraryLog(false);
    QVERIFY(demo.start());
    QVERIFY2(demo.waitForExit(kRunTimeoutMs), qPrintable(demo.report()));
    QCOMPARE(demo.exitCode(), 0);
    const QStringList lines = demo.lines();
    // Only the host's lines, a few dozen, no tenth of a file; the library's log only when
    // asked for.
    QVERIFY2(lines.size() <= 40, qPrintable(demo.report()));
    QCOMPARE(indexOfLine(lines, QStringLiteral(" progress ")), -1);
    // Holds for the verbose row too: the library's lines may go to standard error but must not mix
    // with the story on standard output.
    QCOMPARE(indexOfLine(lines, QStringLiteral("meridel_")), -1);
    // Checks both directions at once: standard error must be empty without --verbose and must hold
    // something with it.
    QCOMPARE(!demo.errorLines().isEmpty(), libraryLog);
    if (libraryLog)
        QVERIFY(indexOfLine(demo.errorLines(), QStringLiteral("meridel_nearfield: ")) >= 0);
    // In the order it happened, with names beside the numbers.
    const int listening = indexOfLine(lines, QStringLiteral("[B] listening "));
    const int pong = indexOfLine(lines, QStringLiteral(" state 5 (pong)"));
    const int written = indexOfLine(lines, QStringLiteral(" result 0 (written)"));
    const int acknowledged = indexOfLine(lines, QStringLiteral(" result 2 (acknowledged)"));
    const int answer = indexOfLine(lines, QStringLiteral("[A] received from 127.0.0.1:"));
    // Each < also rejects a line that is missing, since the chain starts from listening >= 0. The
    // answer is tied to the pong alone, because it may be printed before or after the
    // acknowledgement: indexes 2, 5, 7, 9 with the answer at 8 pass, and so they do with it at 10.
    QVERIFY2(listening >= 0 && listening < pong && pong < written && written < acknowledged && answer > pong,
             qPrintable(demo.report()));
    // A file each way, the copies checked byte for byte.
    const int fromA = indexOfLine(lines, QStringLiteral("[B] file "));
    const int sentByA = indexOfLine(lines, QStringLiteral("[A] file "));
    // These are the first file lines of each side. A's must come after the answer, and B's after
    // A's.
    QVERIFY2(sentByA > answer && fromA > sentByA, qPrintable(demo.report()));
    // The sizes are deliberate odd numbers: 3145745 is 3 MiB plus 17 bytes and 2097157 is 2 MiB
    // plus 5, so neither divides into blocks of an even size and the last piece is a short one.
    QVERIFY2(lines.contains(QStringLiteral("[A] copy of demo-from-a.bin on B: identical (3145745 bytes)")),
             qPrintable(demo.report()));
    QVERIFY2(lines.contains(QStringLiteral("[A] copy of demo-from-b.bin on A: identical (2097157 bytes)")),
             qPrintable(demo.report()));
    // The closing line must be the very last, so nothing may be printed after the verdict. The
    // checks above have already shown that the list is not empty.
    QCOMPARE(lines.last(), QStringLiteral("demo ok"));
}

// Supplies a main() with a QCoreApplication, so no display is needed. The moc output is included
// after it because a Q_OBJECT class defined in a .cpp file needs its generated code in the same
// translation unit.
QTEST_GUILESS_MAIN(tst_NearfieldHost)
#include "tst_nearfieldhost.moc"
