// bench-message-roundtrip: the time from sendData to the peer's acknowledgement (reply 2) of
// one message, between two processes on loopback, beside two ping-pongs of the same payload
// size measured in the same run: plain POSIX sockets (blocking read and write, TCP_NODELAY, one
// thread each side), the floor of a round trip on this machine, and QTcpSocket, the floor of
// an event-loop socket. One message (or ping) is in flight at a time.
//
//   bench-message-roundtrip [--count N] [--size BYTES] [--warmup N] [--encrypt]
//
// The process starts a copy of itself as the peer (--peer), which listens with a manager, a
// Qt echo server and a POSIX echo server on its own thread; the client shares a token and key
// made for the run with it.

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
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>
#include <vector>

#include "PosixLoopback.h"

using namespace Nearfield;
using PosixLoopback::readAll;
using PosixLoopback::writeAll;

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

// A blocking echo server: it sends back whatever it reads, as soon as it reads it.
void echoBack(int fd)
{
    std::vector<char> buffer(1 << 16);
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0 || !writeAll(fd, buffer.data(), size_t(n)))
            return;
    }
}

// The peer: a manager that acknowledges messages, and echo servers for the ping-pongs.
int runPeer()
{
    NearFieldManager manager;
    manager.init(readSettings());
    const quint16 messagePort = manager.startService(0);
    QTcpServer echo;
    PosixLoopback::Server posixEcho(echoBack);
    const quint16 posixPort = posixEcho.listen();
    if (messagePort == 0 || posixPort == 0 || !echo.listen(QHostAddress::LocalHost, 0)) {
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
    out() << "ports " << messagePort << ' ' << echo.serverPort() << ' ' << posixPort << Qt::endl;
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

// The round trips of each kind are measured in turns of kTurn, the ping-pongs between two
// messages, so a machine whose speed drifts during a run moves all three figures alike.
constexpr int kTurn = 100;

struct Samples
{
    std::vector<qint64> posix;
    std::vector<qint64> qt;
    std::vector<qint64> messages;
};

// size bytes out, size bytes back, one exchange at a time, blocking calls on a thread of its own.
class PosixPingPong
{
public:
    explicit PosixPingPong(int size)
        : m_payload(randomText(size).toLatin1())
        , m_answer(static_cast<size_t>(size))
    {
    }
    ~PosixPingPong()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }

    bool connectTo(quint16 port)
    {
        m_fd = PosixLoopback::connectTo(port);
        return m_fd >= 0;
    }

    bool run(int count, std::vector<qint64> *samples)
    {
        bool ok = true;
        std::thread client([&] {
            for (int i = 0; ok && i < count; ++i) {
                const auto start = std::chrono::steady_clock::now();
                ok = writeAll(m_fd, m_payload.constData(), size_t(m_payload.size()))
                    && readAll(m_fd, m_answer.data(), m_answer.size());
                const auto elapsed = std::chrono::steady_clock::now() - start;
                if (ok && samples)
                    samples->push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count());
            }
        });
        client.join();
        return ok;
    }

private:
    int m_fd = -1;
    const QByteArray m_payload;
    std::vector<char> m_answer;
};

// size bytes out, size bytes back, one exchange at a time, through QTcpSocket.
class QtPingPong
{
public:
    explicit QtPingPong(int size)
        : m_payload(randomText(size).toLatin1())
    {
    }

    bool connectTo(quint16 port)
    {
        m_socket.connectToHost(QHostAddress::LocalHost, port);
        if (!m_socket.waitForConnected(kStartTimeoutMs))
            return false;
        m_socket.setSocketOption(QAbstractSocket::LowDelayOption, 1);
        return true;
    }

    bool run(int count, std::vector<qint64> *samples)
    {
        const qint64 size = m_payload.size();
        QElapsedTimer timer;
        for (int i = 0; i < count; ++i) {
            timer.start();
            m_socket.write(m_payload);
            qint64 received = 0;
            while (received < size) {
                if (m_socket.bytesAvailable() == 0 && !m_socket.waitForReadyRead(kReplyTimeoutMs))
                    return false;
                received += m_socket.read(size - received).size();
            }
            if (samples)
                samples->push_back(timer.nsecsElapsed());
        }
        return true;
    }

private:
    QTcpSocket m_socket;
    const QByteArray m_payload;
};

// sendData to reply 2, one message at a time, over a channel admitted before the first sample;
// before every kTurn messages, kTurn ping-pongs of each kind.
bool measure(const QMap<QString, QVariant> &settings, quint16 port, PosixPingPong &posix, QtPingPong &qt, int size,
             bool encrypt, int warmup, int count, Samples *samples)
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
    const auto fail = [&](const QString &why) {
        out() << why << Qt::endl;
        ok = false;
        QCoreApplication::exit(1);
    };
    QObject::connect(&watchdog, &QTimer::timeout, &manager,
                     [&] { fail(QStringLiteral("no reply within %1 ms").arg(kReplyTimeoutMs)); });
    const auto sendNext = [&] {
        if (sent == warmup + count) {
            QCoreApplication::exit(0);
            return;
        }
        if (sent % kTurn == 0) {
            const int turn = std::min(kTurn, warmup + count - sent);
            const bool measured = sent >= warmup;
            if (!posix.run(turn, measured ? &samples->posix : nullptr)
                || !qt.run(turn, measured ? &samples->qt : nullptr)) {
                fail(QStringLiteral("ping-pong failed"));
                return;
            }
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
            fail(QStringLiteral("message %1 ended with result %2").arg(sent).arg(int(reply.getResult())));
            return;
        }
        if (sent > warmup)
            samples->messages.push_back(elapsed);
        sendNext();
    });
    manager.connectToHostEx({DeviceEx{peer, 3}}, kStartTimeoutMs,
                            [&](qint64, const std::vector<std::pair<Device, quint16>> &devices) {
                                if (devices.empty() || devices.front().second == 0) {
                                    fail(QStringLiteral("could not connect to the peer"));
                                    return;
                                }
                                sendNext();
                            });
    QCoreApplication::exec();
    manager.unInit();
    return ok && int(samples->messages.size()) == count;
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
    if (ports.size() != 4 || ports.at(0) != QLatin1String("ports")) {
        out() << "the peer did not start" << Qt::endl;
        return 1;
    }

    out() << "payload " << size << " bytes, " << count << " round trips of each kind after " << warmup
          << " unmeasured, in turns of " << kTurn << ", messages " << (encrypt ? "enciphered" : "in clear")
          << ", two processes on loopback" << Qt::endl;
    Samples samples;
    PosixPingPong posix(size);
    QtPingPong qt(size);
    const char *failed = nullptr;
    if (!posix.connectTo(quint16(ports.at(3).toUInt())) || !qt.connectTo(quint16(ports.at(2).toUInt())))
        failed = "could not connect the ping-pongs";
    else if (!measure(settings, quint16(ports.at(1).toUInt()), posix, qt, size, encrypt, warmup, count, &samples))
        failed = "message round trip failed";
    peer.terminate();
    if (!peer.waitForFinished(5000))
        peer.kill();
    if (failed) {
        out() << failed << Qt::endl;
        return 1;
    }

    const Percentiles posixTimes = percentiles(samples.posix);
    const Percentiles qtTimes = percentiles(samples.qt);
    const Percentiles messageTimes = percentiles(samples.messages);
    const auto row = [](const char *name, const Percentiles &times) {
        out() << name << "p50 " << microseconds(times.p50Us) << "   p99 " << microseconds(times.p99Us) << Qt::endl;
    };
    const auto ratio = [](const char *name, const Percentiles &of, const Percentiles &to) {
        out() << name << "p50 " << QStringLiteral("%1 x").arg(of.p50Us / to.p50Us, 9, 'f', 1) << "   p99 "
              << QStringLiteral("%1 x").arg(of.p99Us / to.p99Us, 9, 'f', 1) << Qt::endl;
    };
    row("posix tcp ping-pong  ", posixTimes);
    row("qt tcp ping-pong     ", qtTimes);
    row("message round trip   ", messageTimes);
    ratio("message / posix      ", messageTimes, posixTimes);
    ratio("message / qt         ", messageTimes, qtTimes);
    return 0;
}
