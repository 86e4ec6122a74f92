// nearfield-host: a small command-line host to try the library.
//
//   nearfield-host demo                      two devices (this process and a child) exchange messages
//   nearfield-host listen --port P           listen, print every state change and received item
//   nearfield-host connect HOST:PORT         connect, wait for the pong, print the states
//   nearfield-host send-message --to HOST:PORT TEXT [--wait-answer]
//   nearfield-host listen --announce NAME [--type MASK]   listen and announce the service NAME
//   nearfield-host discover NAME [--type MASK] [--timeout MS]   search for NAME, print each report
// Discovery probes every host of this machine's /24 networks and multicasts: run the two
// discovery commands only inside a network namespace or on a network you own.
//
// Messages are enciphered with the connection's key; --plain sends them in clear.
//
// Settings: --setting KEY=VALUE (repeatable) or --settings FILE (INI; "-" reads KEY=VALUE lines
// from standard input, which keeps secrets off the command line). "SessionId" is the host's own:
// the session id handed to setZefInfo, which the token service (verify type 1) needs.

#include <nearfield/core/NearFieldManager>
#include <discover/DiscoverController>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QProcess>
#include <QRandomGenerator>
#include <QSettings>
#include <QSocketNotifier>
#include <QTextStream>
#include <QTimer>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <memory>
#include <unistd.h>

using namespace Nearfield;

namespace {

QTextStream &out()
{
    static QTextStream stream(stdout);
    return stream;
}

QString stateText(const SocketReply &reply)
{
    return QStringLiteral("socket %1:%2 state %3 error %4")
        .arg(reply.getIp())
        .arg(reply.getPort())
        .arg(int(reply.getConnectState()))
        .arg(int(reply.getErrorCode()));
}

void insertPair(QMap<QString, QVariant> &settings, const QString &pair)
{
    const int equals = pair.indexOf(QLatin1Char('='));
    if (equals > 0)
        settings.insert(pair.left(equals).trimmed(), pair.mid(equals + 1).trimmed());
}

QMap<QString, QVariant> readSettings(const QCommandLineParser &parser)
{
    QMap<QString, QVariant> settings;
    if (parser.isSet(QStringLiteral("settings"))) {
        const QString path = parser.value(QStringLiteral("settings"));
        if (path == QLatin1String("-")) {
            QTextStream in(stdin);
            QString line;
            while (in.readLineInto(&line) && !line.isEmpty())
                insertPair(settings, line);
        } else {
            QSettings file(path, QSettings::IniFormat);
            for (const QString &key : file.allKeys())
                settings.insert(key, file.value(key));
        }
    }
    for (const QString &pair : parser.values(QStringLiteral("setting")))
        insertPair(settings, pair);
    return settings;
}

bool parseHostPort(const QString &text, Device *device)
{
    const int colon = text.lastIndexOf(QLatin1Char(':'));
    bool ok = false;
    const uint port = colon > 0 ? text.mid(colon + 1).toUInt(&ok) : 0;
    if (!ok || port == 0 || port > 65535)
        return false;
    device->id = text;
    device->ip = text.left(colon);
    device->ports = {quint16(port)};
    return true;
}

const QString kSessionIdKey = QStringLiteral("SessionId");

// init with the library's settings; the session id, when given, goes to setZefInfo instead.
void initManager(NearFieldManager &manager, QMap<QString, QVariant> settings)
{
    const QString sessionId = settings.take(kSessionIdKey).toString();
    manager.init(settings);
    if (!sessionId.isEmpty())
        manager.setZefInfo(sessionId, QString(), QString());
}

int verifyTypeFor(const QCommandLineParser &parser, const QMap<QString, QVariant> &settings)
{
    if (parser.isSet(QStringLiteral("verify-type")))
        return parser.value(QStringLiteral("verify-type")).toInt();
    const bool local = settings.contains(QStringLiteral("LocalAuthToken"))
                       && settings.contains(QStringLiteral("LocalAuthSecretKey"));
    return local ? 3 : 1;
}

void printReplies(NearFieldManager &manager, const QString &prefix)
{
    QObject::connect(&manager, &NearFieldManager::socketConnectStateChange, &manager,
                     [prefix](const SocketReply &reply) { out() << prefix << stateText(reply) << Qt::endl; });
    QObject::connect(&manager, &NearFieldManager::sendMessageStateChange, &manager, [prefix](const MessageReply &reply) {
        out() << prefix << "message " << reply.getTaskId() << " to " << reply.getIp() << ":" << reply.getPort()
              << " result " << int(reply.getResult()) << Qt::endl;
    });
    QObject::connect(&manager, &NearFieldManager::reciveMessageStateChange, &manager,
                     [prefix](const MessageReply &reply) {
                         out() << prefix << "received from " << reply.getIp() << ":" << reply.getPort() << ": "
                               << reply.getEventData() << Qt::endl;
                     });
}

// Connects and calls then() once the peer answered the ping; exits with 1 when it did not.
void connectThen(NearFieldManager &manager, const Device &device, int verifyType, int timeoutMs,
                 std::function<void()> then)
{
    DeviceEx target{device.id, device.ip, device.ports, verifyType};
    manager.connectToHostEx({target}, timeoutMs,
                            [then](qint64, const std::vector<std::pair<Device, quint16>> &devices) {
                                // Every device is listed; port 0 means it was not reached.
                                const bool reached = std::any_of(devices.begin(), devices.end(),
                                                                 [](const auto &pair) { return pair.second != 0; });
                                if (!reached) {
                                    out() << "no answer from the peer" << Qt::endl;
                                    QCoreApplication::exit(1);
                                    return;
                                }
                                then();
                            });
}

quint64 announce(NearFieldManager &manager, const QCommandLineParser &parser, quint16 port);

int runListen(const QCommandLineParser &parser, const QMap<QString, QVariant> &settings)
{
    NearFieldManager manager;
    initManager(manager, settings);
    printReplies(manager, QString());
    const QString echo = parser.value(QStringLiteral("echo"));
    if (parser.isSet(QStringLiteral("echo"))) {
        // Answer every received message over the channel it came on (the demo's second device).
        const bool plain = parser.isSet(QStringLiteral("plain"));
        QObject::connect(&manager, &NearFieldManager::reciveMessageStateChange, &manager,
                         [&manager, echo, plain](const MessageReply &reply) {
                             MessageData answer;
                             answer.setEventData(echo + reply.getEventData());
                             answer.setEncrypt(!plain);
                             manager.sendData(answer, {Device{reply.getIp(), reply.getIp(), {reply.getPort()}}});
                         });
    }
    const quint16 port = manager.startService(quint16(parser.value(QStringLiteral("port")).toUInt()));
    if (port == 0) {
        out() << "listen failed" << Qt::endl;
        return 1;
    }
    out() << "listening " << port << Qt::endl;
    if (parser.isSet(QStringLiteral("announce")) && announce(manager, parser, port) == 0)
        return 1;
    const int result = QCoreApplication::exec();
    manager.unInit();
    return result;
}

// Discovery: an announcement repeats every 2 s and a search reports a service gone after 10 s
// of silence (both can be given), so keep-alives always come well within the time-out.
int discoverType(const QCommandLineParser &parser)
{
    return parser.value(QStringLiteral("type")).toInt();
}

quint64 announce(NearFieldManager &manager, const QCommandLineParser &parser, quint16 port)
{
    Discover::DiscoverServiceInfo info;
    info.type = discoverType(parser);
    info.serviceName = parser.value(QStringLiteral("announce"));
    info.uuid = parser.value(QStringLiteral("uuid"));
    info.ip = manager.getUsingIp();
    info.port = port;
    info.notifyInterval = parser.value(QStringLiteral("notify-interval")).toInt();
    if (parser.isSet(QStringLiteral("data")))
        info.datas.insert(0, parser.value(QStringLiteral("data")).toUtf8());
    if (parser.isSet(QStringLiteral("bye-data")))
        info.datas.insert(1, parser.value(QStringLiteral("bye-data")).toUtf8());
    return manager.getDiscoverController()->startService(info, [](const Discover::DiscoverCommingClientInfo &client) {
        out() << "client type " << client.type << " address " << client.ip << Qt::endl;
    });
}

int runDiscover(const QCommandLineParser &parser, const QMap<QString, QVariant> &settings, const QString &name)
{
    NearFieldManager manager;
    initManager(manager, settings);
    Discover::DiscoverSearchInfo info;
    info.type = discoverType(parser);
    info.serviceName = name;
    info.keepAliveTimeout = parser.value(QStringLiteral("keep-alive")).toInt();
    info.searchInterval = parser.value(QStringLiteral("search-interval")).toInt();
    info.params.insert(QStringLiteral("layer"), 0);
    const quint64 id = manager.getDiscoverController()->startSearch(
        info, [](quint64 type, const Discover::FindDiscoverServiceInfo &found, bool changed) {
            out() << "found state " << found.state << " changed " << int(changed) << " type " << type << " name "
                  << found.serviceName << " uuid " << found.uuid << " address " << found.ip << " port " << found.port;
            for (auto it = found.datas.constBegin(); it != found.datas.constEnd(); ++it)
                out() << " data" << it.key() << "=" << QString::fromUtf8(it.value()).toHtmlEscaped();
            out() << Qt::endl;
        });
    if (id == 0)
        return 1;
    out() << "searching " << id << Qt::endl;
    QTimer::singleShot(parser.value(QStringLiteral("timeout")).toInt(), &manager, [] { QCoreApplication::quit(); });
    const int result = QCoreApplication::exec();
    manager.unInit();
    return result;
}

int runConnect(const QCommandLineParser &parser, const QMap<QString, QVariant> &settings, const QString &target,
               const QString &text, bool sendMessage)
{
    Device device;
    if (!parseHostPort(target, &device)) {
        QTextStream(stderr) << "expected HOST:PORT, got " << target << Qt::endl;
        return 2;
    }
    NearFieldManager manager;
    initManager(manager, settings);
    printReplies(manager, QString());
    const int timeoutMs = parser.value(QStringLiteral("timeout")).toInt();
    connectThen(manager, device, verifyTypeFor(parser, settings), timeoutMs, [&] {
        if (!sendMessage) {
            QCoreApplication::quit();
            return;
        }
        // With --wait-answer the peer's answer must arrive too (a listener with --echo sends one).
        auto acknowledged = std::make_shared<bool>(false);
        auto answered = std::make_shared<bool>(!parser.isSet(QStringLiteral("wait-answer")));
        QObject::connect(&manager, &NearFieldManager::sendMessageStateChange, &manager,
                         [acknowledged, answered](const MessageReply &reply) {
                             if (reply.getResult() == MessageWritten)
                                 return;
                             if (reply.getResult() != MessageAcknowledged) {
                                 QCoreApplication::exit(1);
                                 return;
                             }
                             *acknowledged = true;
                             if (*answered)
                                 QCoreApplication::exit(0);
                         });
        QObject::connect(&manager, &NearFieldManager::reciveMessageStateChange, &manager,
                         [acknowledged, answered](const MessageReply &) {
                             *answered = true;
                             if (*acknowledged)
                                 QCoreApplication::exit(0);
                         });
        MessageData message;
        message.setEventData(text);
        message.setEncrypt(!parser.isSet(QStringLiteral("plain")));
        manager.sendData(message, {device});
    });
    QTimer::singleShot(timeoutMs * 4, &manager, [] {
        out() << "timed out" << Qt::endl;
        QCoreApplication::exit(1);
    });
    const int result = QCoreApplication::exec();
    manager.unInit();
    return result;
}

QString randomText(int length)
{
    static const char alphabet[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    QString text;
    for (int i = 0; i < length; ++i)
        text.append(QLatin1Char(alphabet[QRandomGenerator::system()->bounded(int(sizeof(alphabet) - 1))]));
    return text;
}

// Two devices over loopback: this process and a child listening with an echo. They share a
// token and key made for this run only, handed to the child on standard input.
int runDemo(const QMap<QString, QVariant> &given)
{
    QMap<QString, QVariant> settings = given;
    settings.insert(QStringLiteral("LocalAuthToken"), randomText(16));
    settings.insert(QStringLiteral("LocalAuthSecretKey"), randomText(32));

    QProcess peer;
    peer.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    peer.start(QCoreApplication::applicationFilePath(),
               {QStringLiteral("listen"), QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--settings"),
                QStringLiteral("-"), QStringLiteral("--echo"), QStringLiteral("echo: ")});
    if (!peer.waitForStarted(5000)) {
        out() << "could not start the second device" << Qt::endl;
        return 1;
    }
    for (auto it = settings.constBegin(); it != settings.constEnd(); ++it)
        peer.write(QStringLiteral("%1=%2\n").arg(it.key(), it.value().toString()).toUtf8());
    peer.write("\n");

    NearFieldManager manager;
    out() << "[A] version " << manager.getVersion() << Qt::endl;
    initManager(manager, settings);
    printReplies(manager, QStringLiteral("[A] "));

    int exitCode = 1;
    bool connected = false;
    QObject::connect(&peer, &QProcess::readyReadStandardOutput, &manager, [&] {
        while (peer.canReadLine()) {
            const QString line = QString::fromUtf8(peer.readLine()).trimmed();
            out() << "[B] " << line << Qt::endl;
            if (line.startsWith(QLatin1String("listening ")) && !connected) {
                connected = true;
                Device device{QStringLiteral("B"), QStringLiteral("127.0.0.1"), {quint16(line.mid(10).toUInt())}};
                connectThen(manager, device, 3, 5000, [&manager, device] {
                    MessageData message;
                    message.setEventData(QStringLiteral("hello from A"));
                    message.setEncrypt(true);
                    manager.sendData(message, {device});
                });
            }
        }
    });
    QObject::connect(&manager, &NearFieldManager::reciveMessageStateChange, &manager, [&](const MessageReply &) {
        exitCode = 0; // the answer came back: both directions worked
        QTimer::singleShot(500, &manager, [] { QCoreApplication::quit(); });
    });
    QTimer::singleShot(15000, &manager, [] {
        out() << "demo timed out" << Qt::endl;
        QCoreApplication::exit(1);
    });
    QCoreApplication::exec();
    manager.unInit();
    out() << "[A] uninit done" << Qt::endl;
    peer.terminate();
    if (!peer.waitForFinished(3000))
        peer.kill();
    out() << (exitCode == 0 ? "demo ok" : "demo failed") << Qt::endl;
    return exitCode;
}

int s_signalPipe[2] = {-1, -1};

void onTerminate(int)
{
    const char byte = 1;
    if (::write(s_signalPipe[1], &byte, 1) < 0) {
    }
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("nearfield-host"));

    // Ctrl-C and termination end the event loop, so the manager is uninitialised cleanly.
    if (::pipe(s_signalPipe) == 0) {
        auto *notifier = new QSocketNotifier(s_signalPipe[0], QSocketNotifier::Read, &app);
        QObject::connect(notifier, &QSocketNotifier::activated, &app, [] { QCoreApplication::quit(); });
        std::signal(SIGINT, onTerminate);
        std::signal(SIGTERM, onTerminate);
    }

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Try the Nearfield library from the command line."));
    parser.addHelpOption();
    parser.addPositionalArgument(QStringLiteral("command"), QStringLiteral("demo, listen, connect, send-message or discover"));
    parser.addOption({QStringLiteral("setting"), QStringLiteral("A setting for init."), QStringLiteral("KEY=VALUE")});
    parser.addOption({QStringLiteral("settings"), QStringLiteral("Read settings from an INI file, or - for stdin."),
                      QStringLiteral("FILE")});
    parser.addOption({QStringLiteral("port"), QStringLiteral("Port to listen on (0: any)."), QStringLiteral("P"),
                      QStringLiteral("0")});
    parser.addOption({QStringLiteral("to"), QStringLiteral("Peer to send to."), QStringLiteral("HOST:PORT")});
    parser.addOption({QStringLiteral("verify-type"), QStringLiteral("How the peer is admitted (1 or 3)."),
                      QStringLiteral("N")});
    parser.addOption({QStringLiteral("timeout"), QStringLiteral("Connect time-out in milliseconds."),
                      QStringLiteral("MS"), QStringLiteral("5000")});
    parser.addOption({QStringLiteral("wait-answer"),
                      QStringLiteral("With send-message: wait for the peer's answer as well.")});
    parser.addOption({QStringLiteral("echo"), QStringLiteral("With listen: answer each message with PREFIX and its text."),
                      QStringLiteral("PREFIX")});
    parser.addOption({QStringLiteral("plain"), QStringLiteral("Send messages in clear instead of enciphered.")});
    parser.addOption({QStringLiteral("announce"), QStringLiteral("With listen: announce the service NAME."),
                      QStringLiteral("NAME")});
    parser.addOption({QStringLiteral("type"), QStringLiteral("Discovery methods: 1 SSDP, 8 IP sweep, 9 both."),
                      QStringLiteral("MASK"), QStringLiteral("9")});
    parser.addOption({QStringLiteral("uuid"), QStringLiteral("With --announce: the service's uuid."), QStringLiteral("UUID")});
    parser.addOption({QStringLiteral("data"), QStringLiteral("With --announce: data sent with the answers."),
                      QStringLiteral("TEXT")});
    parser.addOption({QStringLiteral("bye-data"), QStringLiteral("With --announce: data sent with the goodbye."),
                      QStringLiteral("TEXT")});
    parser.addOption({QStringLiteral("notify-interval"), QStringLiteral("With --announce: ms between announcements."),
                      QStringLiteral("MS"), QStringLiteral("2000")});
    parser.addOption({QStringLiteral("keep-alive"), QStringLiteral("With discover: ms of silence before a service is gone."),
                      QStringLiteral("MS"), QStringLiteral("10000")});
    parser.addOption({QStringLiteral("search-interval"), QStringLiteral("With discover: ms between searches (0: once)."),
                      QStringLiteral("MS"), QStringLiteral("0")});
    parser.process(app);

    const QStringList args = parser.positionalArguments();
    const QString command = args.value(0, QStringLiteral("demo"));
    const QMap<QString, QVariant> settings = readSettings(parser);
    if (command == QLatin1String("demo"))
        return runDemo(settings);
    if (command == QLatin1String("listen"))
        return runListen(parser, settings);
    if (command == QLatin1String("discover") && args.size() == 2)
        return runDiscover(parser, settings, args.at(1));
    if (command == QLatin1String("connect") && args.size() == 2)
        return runConnect(parser, settings, args.at(1), QString(), false);
    if (command == QLatin1String("send-message") && parser.isSet(QStringLiteral("to")) && args.size() == 2)
        return runConnect(parser, settings, parser.value(QStringLiteral("to")), args.at(1), true);

    QTextStream(stderr) << "unknown command or missing arguments" << Qt::endl;
    parser.showHelp(2);
}
