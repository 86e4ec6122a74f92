// Many senders of one machine started at once towards one listener: the connections over the
// listener's unadmitted places from that address wait their turn instead of being closed, and
// every sender's file arrives. Each side is a namespace of the test's own.
#include "FileBytes.h"
#include "HostProcess.h"
#include "HostSides.h"
#include "NetNamespace.h"

#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <vector>

namespace {

const QString kReceiverAddress = QStringLiteral("10.79.0.1");
const QString kSenderAddress = QStringLiteral("10.79.0.2");
constexpr int kSenders = 50;
constexpr qint64 kFileBytes = 1024 * 1024;
// Every wait below is bounded by these; the senders' own run ends after four times their
// connect time-out.
constexpr int kStartTimeoutMs = 20000;
constexpr int kConnectTimeoutMs = 25000;
constexpr int kAllDoneMs = 4 * kConnectTimeoutMs + 20000;

QMap<QString, QVariant> admission()
{
    return {{QStringLiteral("LocalAuthToken"), QStringLiteral("Tn3qW7eR1yU5iO9p")},
            {QStringLiteral("LocalAuthSecretKey"), QStringLiteral("a2S4dF6gH8jK0lZ3xC5vB7nM9qW1eR4t")}};
}

} // namespace

class tst_HostBurst : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void burstFromOneAddressIsAllServed();

private:
    HostSides m_sides;
    NetNamespace &m_receiverSide = m_sides.first();
    NetNamespace &m_senderSide = m_sides.second();
};

void tst_HostBurst::initTestCase()
{
    SET_UP_HOST_SIDES(m_sides, kReceiverAddress, kSenderAddress);
}

void tst_HostBurst::burstFromOneAddressIsAllServed()
{
    // Regression: of senders started together, those past their address's 8 unadmitted places
    // had their connections closed before admission and failed with no answer.
    QTemporaryDir run;
    QVERIFY(run.isValid());
    QVERIFY(QDir(run.path()).mkpath(QStringLiteral("outbox")));
    const QString receiverDir = run.filePath(QStringLiteral("receiver"));
    HostProcess listener(m_receiverSide.enterPrefix(),
                         {QStringLiteral("listen"), QStringLiteral("--settings"), QStringLiteral("-"),
                          QStringLiteral("--download-dir"), receiverDir},
                         admission(), m_sides.home());
    listener.countLogLines(QStringLiteral("waiting for a place"));
    listener.countLogLines(QStringLiteral("too many unauthenticated connections"));
    const QString port = listener.startListening(kStartTimeoutMs);
    QVERIFY2(!port.isEmpty(), qPrintable(listener.report()));
    const QString target = kReceiverAddress + QLatin1Char(':') + port;

    std::vector<QByteArray> contents;
    std::vector<std::unique_ptr<HostProcess>> senders;
    for (int i = 0; i < kSenders; ++i) {
        contents.push_back(patternBytes(kFileBytes, i + 1));
        const QString path = run.filePath(QStringLiteral("outbox/burst-%1.bin").arg(i));
        QVERIFY(writeFile(path, contents.back()));
        senders.push_back(std::make_unique<HostProcess>(
            m_senderSide.enterPrefix(),
            QStringList{QStringLiteral("send-file"), QStringLiteral("--to"), target, QStringLiteral("--timeout"),
                        QString::number(kConnectTimeoutMs), QStringLiteral("--settings"), QStringLiteral("-"),
                        QStringLiteral("--download-dir"), run.filePath(QStringLiteral("sender-%1").arg(i)), path},
            admission(), m_sides.home()));
        // Only the host's own lines: fifty library logs would slow the machine down.
        senders.back()->setLibraryLog(false);
    }
    for (const auto &sender : senders)
        QVERIFY(sender->start(kStartTimeoutMs));

    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < kSenders; ++i) {
        HostProcess &sender = *senders[size_t(i)];
        const int left = int(std::max<qint64>(1, kAllDoneMs - clock.elapsed()));
        QVERIFY2(sender.waitForExit(left), qPrintable(QStringLiteral("sender %1\n%2").arg(i).arg(sender.report())));
        QVERIFY2(sender.exitCode() == 0, qPrintable(QStringLiteral("sender %1\n%2").arg(i).arg(sender.report())));
    }
    for (int i = 0; i < kSenders; ++i) {
        const QString copy = QDir(receiverDir).filePath(QStringLiteral("burst-%1.bin").arg(i));
        QTRY_VERIFY2_WITH_TIMEOUT(readFile(copy) == contents[size_t(i)], qPrintable(copy), kStartTimeoutMs);
    }
    fprintf(stderr, "%d senders done in %lld ms, %d waited for a place\n", kSenders, clock.elapsed(),
            listener.loggedCount(QStringLiteral("waiting for a place")));
    QCOMPARE(listener.loggedCount(QStringLiteral("too many unauthenticated connections")), 0);
}

QTEST_GUILESS_MAIN(tst_HostBurst)
#include "tst_hostburst.moc"
