// Two devices with addresses of their own: each a process of the example host in a network
// namespace that this test makes, the two joined by a veth pair.
#include "HostProcess.h"
#include "HostSides.h"
#include "NetNamespace.h"

#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

namespace {

const QString kListenerAddress = QStringLiteral("10.77.0.1");
const QString kSenderAddress = QStringLiteral("10.77.0.2");
// The hosts are slower under the sanitizers; every wait below is bounded by these.
constexpr int kStartTimeoutMs = 20000;
constexpr int kExchangeTimeoutMs = 60000;

QMap<QString, QVariant> localSettings()
{
    return {{QStringLiteral("LocalAuthToken"), QStringLiteral("Nz4kP8wQ2rT6yU1i")},
            {QStringLiteral("LocalAuthSecretKey"), QStringLiteral("c5V7bN9mA2sD4fG6hJ8kL1qW3eR5tY7u")}};
}

} // namespace

class tst_HostsInNamespaces : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void messageAndAnswerAcrossTheLink_data();
    void messageAndAnswerAcrossTheLink();
    void unreachedPortEndsTheSender();

private:
    HostSides m_sides;
    NetNamespace &m_listenerSide = m_sides.first();
    NetNamespace &m_senderSide = m_sides.second();
};

void tst_HostsInNamespaces::initTestCase()
{
    SET_UP_HOST_SIDES(m_sides, kListenerAddress, kSenderAddress);
}

void tst_HostsInNamespaces::messageAndAnswerAcrossTheLink_data()
{
    QTest::addColumn<QString>("text");
    QTest::newRow("short") << QStringLiteral("hello across the link");
    // Larger than the link's segments: the frame arrives in several reads.
    QTest::newRow("64 KiB") << QString(64 * 1024, QLatin1Char('z'));
}

void tst_HostsInNamespaces::messageAndAnswerAcrossTheLink()
{
    QFETCH(QString, text);
    HostProcess listener(m_listenerSide.enterPrefix(),
                         {QStringLiteral("listen"), QStringLiteral("--port"), QStringLiteral("0"),
                          QStringLiteral("--echo"), QStringLiteral("echo: "), QStringLiteral("--settings"),
                          QStringLiteral("-")},
                         localSettings(), m_sides.home());
    const QString port = listener.startListening(kStartTimeoutMs);
    QVERIFY2(!port.isEmpty(), qPrintable(listener.report()));
    QString line;
    const QString target = kListenerAddress + QLatin1Char(':') + port;

    HostProcess sender(m_senderSide.enterPrefix(),
                       {QStringLiteral("send-message"), QStringLiteral("--to"), target, QStringLiteral("--wait-answer"),
                        QStringLiteral("--settings"), QStringLiteral("-"), text},
                       localSettings(), m_sides.home());
    QVERIFY(sender.start());
    QVERIFY2(sender.waitForExit(kExchangeTimeoutMs), qPrintable(sender.report()));
    QVERIFY2(sender.exitCode() == 0, qPrintable(sender.report()));

    // The sender's message: written, then acknowledged, both under one id, from its own address.
    static const QRegularExpression replyLine(QStringLiteral("^message (\\d+) to ([0-9.]+):(\\d+) result (\\d+) \\([a-z ]+\\)$"));
    QList<int> results;
    QSet<QString> ids;
    for (const QString &reply : sender.linesStartingWith(QStringLiteral("message "))) {
        const QRegularExpressionMatch match = replyLine.match(reply);
        QVERIFY2(match.hasMatch(), qPrintable(reply));
        QCOMPARE(match.captured(2) + QLatin1Char(':') + match.captured(3), target);
        results.append(match.captured(4).toInt());
        ids.insert(match.captured(1));
    }
    QCOMPARE(results, (QList<int>{0, 2}));
    QCOMPARE(ids.size(), 1);
    QCOMPARE(sender.linesStartingWith(QStringLiteral("received from ")),
             QStringList{QStringLiteral("received from %1: echo: %2").arg(target, text)});

    // The listener saw the message come from the other namespace's address.
    const QString fromSender = QStringLiteral("received from %1:").arg(kSenderAddress);
    QVERIFY2(listener.waitForLine(fromSender, &line, kStartTimeoutMs), qPrintable(listener.report()));
    QVERIFY(line.endsWith(QStringLiteral(": ") + text));
    // Its answer was written to the sender's address.
    QVERIFY2(listener.waitForLine(QStringLiteral("message "), &line, kStartTimeoutMs), qPrintable(listener.report()));
    QVERIFY2(line.contains(QStringLiteral(" to %1:").arg(kSenderAddress)), qPrintable(line));
}

void tst_HostsInNamespaces::unreachedPortEndsTheSender()
{
    // Nobody listens there: the sender reports it and ends, within its connect time-out.
    HostProcess sender(m_senderSide.enterPrefix(),
                       {QStringLiteral("send-message"), QStringLiteral("--to"), kListenerAddress + QStringLiteral(":9"),
                        QStringLiteral("--timeout"), QStringLiteral("2000"), QStringLiteral("--settings"),
                        QStringLiteral("-"), QStringLiteral("lost")},
                       localSettings(), m_sides.home());
    QVERIFY(sender.start());
    QVERIFY2(sender.waitForExit(kExchangeTimeoutMs), qPrintable(sender.report()));
    QCOMPARE(sender.exitCode(), 1);
    QVERIFY2(sender.lines().contains(QStringLiteral("no answer from the peer")), qPrintable(sender.report()));
    QVERIFY(sender.linesStartingWith(QStringLiteral("message ")).isEmpty());
}

QTEST_GUILESS_MAIN(tst_HostsInNamespaces)
#include "tst_hostsinnamespaces.moc"
