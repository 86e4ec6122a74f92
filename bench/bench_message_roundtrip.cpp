// bench-message-roundtrip: the time from sendData to the peer's acknowledgement (reply 2) of
// one message, between two processes on loopback, beside a raw TCP ping-pong of the same
// payload size measured in the same run. One message (or ping) is in flight at a time.
//
//   bench-message-roundtrip [--count N] [--size BYTES] [--warmup N] [--encrypt]
//
// The process starts a copy of itself as the peer (--peer), which listens with a manager and
// with a plain TCP echo server; the two share a token and key made for the run.

#include <nearfield/core/NearFieldManager>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QProcess>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTextStream>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

using namespace Nearfield;

namespace {

// A reply that takes longer than this means something is broken, not slow.
constexpr int kReplyTimeoutMs = 10000;
constexpr int kStartTimeoutMs = 10000;

QTextStream &out()
{
    static QTextStream stream(stdout);
    return stream;
}

QString randomText(int length)
{
    static const char alphabet[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    QString text;
    text.reserve(length);
    for (int i = 0; i < length; ++i)
        text.append(QLatin1Char(alphabet[QRandomGenerator::global()->bounded(int(sizeof(alphabet) - 1))]));
    return text;
}

QMap<QString, QVariant> readSettings()
{
    QMap<QString, QVariant> settings;
    QTextStream in(stdin);
    QString line;
    while (in.readLineInto(&line) && !line.isEmpty()) {
        const int equals = line.indexOf(QLatin1Char('='));
        if (equals > 0)
            settings.insert(line.left(equals), line.mid(equals + 1));
    }
    return settings;
}

// The peer: a manager that acknowledges messages, and an echo server for the raw ping-pong.
int runPeer()
{
    NearFieldManager manager;
    manager.init(readSettings());
    const quint16 messagePort = manager.startService(0);
    QTcpServer echo;
    if (messagePort == 0 || !echo.listen(QHostAddress::LocalHost, 0)) {
        out() << "peer failed" << Qt::endl;
        return 1;
    }
    QObject::connect(&echo, &QTcpServer::newConnection, &echo, [&echo] {
        while (QTcpSocket *socket = echo.nextPendingConnection()) {
            socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket] { socket->write(socket->readAll()); });
            QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        }
    });
    out() << "ports " << messagePort << ' ' << echo.serverPort() << Qt::endl;
    const int result = QCoreApplication::exec();
    manager.unInit();
    return result;
}

struct Percentiles
{
    double p50Us = 0;
    double p99Us = 0;
};

// Nearest rank.
Percentiles percentiles(std::vector<qint64> samplesNs)
{
    std::sort(samplesNs.begin(), samplesNs.end());
    const auto at = [&](double fraction) {
        const size_t rank = size_t(std::max(1.0, std::ceil(fraction * double(samplesNs.size()))));
        return double(samplesNs[rank - 1]) / 1000.0;
    };
    return {at(0.50), at(0.99)};
}

// size bytes out, size bytes back, one exchange at a time.
bool measureRaw(quint16 port, int size, int warmup, int count, std::vector<qint64> *samples)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(kStartTimeoutMs))
        return false;
    socket.setSocketOption(QAbstractSocket::LowDelayOption, 1);
    const QByteArray payload = randomText(size).toLatin1();
    QElapsedTimer timer;
    for (int i = 0; i < warmup + count; ++i) {
        timer.start();
        socket.write(payload);
        qint64 received = 0;
        while (received < size) {
            if (socket.bytesAvailable() == 0 && !socket.waitForReadyRead(kReplyTimeoutMs))
                return false;
            received += socket.read(size - received).size();
        }
        if (i >= warmup)
            samples->push_back(timer.nsecsElapsed());
    }
    return true;
}

// sendData to reply 2, one message at a time, over a channel admitted before the first sample.
bool measureMessages(const QMap<QString, QVariant> &settings, quint16 port, int size, bool encrypt, int warmup,
                     int count, std::vector<qint64> *samples)
{
    NearFieldManager manager;
    manager.init(settings);
    const Device peer{QStringLiteral("peer"), QStringLiteral("127.0.0.1"), {port}};
    MessageData message;
    message.setEventData(randomText(size));
    message.setEncrypt(encrypt);

    bool ok = true;
    int sent = 0;
    qint64 pendingId = 0;
    QElapsedTimer timer;
    QTimer watchdog;
    watchdog.setSingleShot(true);
    QObject::connect(&watchdog, &QTimer::timeout, &manager, [&] {
        out() << "no reply within " << kReplyTimeoutMs << " ms" << Qt::endl;
        ok = false;
        QCoreApplication::exit(1);
    });
    const auto sendNext = [&] {
        if (sent == warmup + count) {
            QCoreApplication::exit(0);
            return;
        }
        ++sent;
        watchdog.start(kReplyTimeoutMs);
        timer.start();
        pendingId = manager.sendData(message, {peer});
    };
    QObject::connect(&manager, &NearFieldManager::sendMessageStateChange, &manager, [&](const MessageReply &reply) {
        if (reply.getTaskId() != pendingId || reply.getResult() == MessageWritten)
            return;
        const qint64 elapsed = timer.nsecsElapsed();
        if (reply.getResult() != MessageAcknowledged) {
            out() << "message " << sent << " ended with result " << int(reply.getResult()) << Qt::endl;
            ok = false;
            QCoreApplication::exit(1);
            return;
        }
        if (sent > warmup)
            samples->push_back(elapsed);
        sendNext();
    });
    manager.connectToHostEx({DeviceEx{peer, 3}}, kStartTimeoutMs,
                            [&](qint64, const std::vector<std::pair<Device, quint16>> &devices) {
                                if (devices.empty() || devices.front().second == 0) {
                                    out() << "could not connect to the peer" << Qt::endl;
                                    ok = false;
                                    QCoreApplication::exit(1);
                                    return;
                                }
                                sendNext();
                            });
    QCoreApplication::exec();
    manager.unInit();
    return ok && int(samples->size()) == count;
}

QString microseconds(double value)
{
    return QStringLiteral("%1 us").arg(value, 9, 'f', 1);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // The library logs every message at info level; a bench measures the library, not the terminal.
    QLoggingCategory::setFilterRules(QStringLiteral("meridel_nearfield.info=false\nmeridel_discover.info=false"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Message round trip against a raw TCP ping-pong, on loopback."));
    parser.addHelpOption();
    parser.addOption({QStringLiteral("count"), QStringLiteral("Measured round trips of each kind."),
                      QStringLiteral("N"), QStringLiteral("3000")});
    parser.addOption({QStringLiteral("warmup"), QStringLiteral("Round trips before measuring."), QStringLiteral("N"),
                      QStringLiteral("200")});
    parser.addOption({QStringLiteral("size"), QStringLiteral("Payload: message text, ping size."),
                      QStringLiteral("BYTES"), QStringLiteral("256")});
    parser.addOption({QStringLiteral("encrypt"), QStringLiteral("Encipher the messages.")});
    parser.addOption({QStringLiteral("peer"), QStringLiteral("Run as the peer (started by the bench itself).")});
    parser.process(app);
    if (parser.isSet(QStringLiteral("peer")))
        return runPeer();

    const int count = std::max(1, parser.value(QStringLiteral("count")).toInt());
    const int warmup = std::max(0, parser.value(QStringLiteral("warmup")).toInt());
    const int size = std::max(1, parser.value(QStringLiteral("size")).toInt());
    const bool encrypt = parser.isSet(QStringLiteral("encrypt"));

    QMap<QString, QVariant> settings;
    settings.insert(QStringLiteral("LocalAuthToken"), randomText(16));
    settings.insert(QStringLiteral("LocalAuthSecretKey"), randomText(32));

    QProcess peer;
    peer.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    peer.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--peer")});
    if (!peer.waitForStarted(kStartTimeoutMs)) {
        out() << "could not start the peer" << Qt::endl;
        return 1;
    }
    for (auto it = settings.constBegin(); it != settings.constEnd(); ++it)
        peer.write(QStringLiteral("%1=%2\n").arg(it.key(), it.value().toString()).toUtf8());
    peer.write("\n");
    if (!peer.waitForReadyRead(kStartTimeoutMs) || !peer.canReadLine()) {
        out() << "the peer did not start" << Qt::endl;
        return 1;
    }
    const QStringList ports = QString::fromUtf8(peer.readLine()).trimmed().split(QLatin1Char(' '));
    if (ports.size() != 3 || ports.at(0) != QLatin1String("ports")) {
        out() << "the peer did not start" << Qt::endl;
        return 1;
    }

    out() << "payload " << size << " bytes, " << count << " round trips of each kind after " << warmup
          << " unmeasured, messages " << (encrypt ? "enciphered" : "in clear") << ", two processes on loopback"
          << Qt::endl;
    std::vector<qint64> raw;
    std::vector<qint64> messages;
    const bool rawOk = measureRaw(quint16(ports.at(2).toUInt()), size, warmup, count, &raw);
    const bool messagesOk = rawOk && measureMessages(settings, quint16(ports.at(1).toUInt()), size, encrypt, warmup,
                                                     count, &messages);
    peer.terminate();
    if (!peer.waitForFinished(5000))
        peer.kill();
    if (!rawOk || !messagesOk) {
        out() << (rawOk ? "message round trip failed" : "raw ping-pong failed") << Qt::endl;
        return 1;
    }

    const Percentiles rawTimes = percentiles(raw);
    const Percentiles messageTimes = percentiles(messages);
    out() << "raw tcp ping-pong    p50 " << microseconds(rawTimes.p50Us) << "   p99 " << microseconds(rawTimes.p99Us)
          << Qt::endl;
    out() << "message round trip   p50 " << microseconds(messageTimes.p50Us) << "   p99 "
          << microseconds(messageTimes.p99Us) << Qt::endl;
    out() << "ratio                p50 " << QStringLiteral("%1 x").arg(messageTimes.p50Us / rawTimes.p50Us, 9, 'f', 1)
          << "   p99 " << QStringLiteral("%1 x").arg(messageTimes.p99Us / rawTimes.p99Us, 9, 'f', 1) << Qt::endl;
    return 0;
}
