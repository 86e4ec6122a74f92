// nearfield-host: a small command-line host to try the library. `nearfield-host --help` lists
// the commands, their options and settings; HostArguments.cpp holds the option table.
//
// By default the host prints its own lines only, one per event, in the order they happen; the
// library's log joins them on standard error with --verbose or when QT_LOGGING_RULES is set.
//
// Discovery (listen --announce, discover) probes every host of this machine's /24 networks and
// multicasts: run it only inside a network namespace or on a network you own.

#include "HostArguments.h"
#include "HostOutput.h"

#include <discover/DiscoverController>
#include <nearfield/core/NearFieldManager>

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QProcess>
#include <QRandomGenerator>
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

const QString kSessionIdKey = QStringLiteral("SessionId");
const QString kLocalTokenKey = QStringLiteral("LocalAuthToken");
const QString kLocalSecretKey = QStringLiteral("LocalAuthSecretKey");

QTextStream &out()
{
    static QTextStream stream(stdout);
    return stream;
}

void printLine(const QString &line)
{
    out() << line << Qt::endl;
}

void printError(const QString &line)
{
    QTextStream(stderr) << line << Qt::endl;
}

bool hasLocalToken(const QMap<QString, QVariant> &settings)
{
    return !settings.value(kLocalTokenKey).toString().isEmpty()
           && !settings.value(kLocalSecretKey).toString().isEmpty();
}

bool hasSession(const QMap<QString, QVariant> &settings)
{
    return !settings.value(kSessionIdKey).toString().isEmpty();
}

int verifyTypeFor(const HostOptions &options)
{
    if (options.verifyType)
        return *options.verifyType;
    return hasLocalToken(options.settings) ? 3 : 1;
}

// What stops the peer from admitting this host, said before anything starts; empty when the
// settings the verify type needs are there.
QString admissionProblem(const HostOptions &options)
{
    if (verifyTypeFor(options) == 3 && !hasLocalToken(options.settings))
        return QStringLiteral("no local token is set (LocalAuthToken, LocalAuthSecretKey)");
    if (verifyTypeFor(options) == 1 && !hasSession(options.settings)) {
        return hasLocalToken(options.settings)
                   ? QStringLiteral("no session is set (SessionId) for the token service")
                   : QStringLiteral("no local token (LocalAuthToken, LocalAuthSecretKey) or session (SessionId) is set");
    }
    return QString();
}

// init with the library's settings; the session id, when given, goes to setZefInfo instead.
void initManager(NearFieldManager &manager, QMap<QString, QVariant> settings)
{
    const QString sessionId = settings.take(kSessionIdKey).toString();
    manager.init(settings);
    if (!sessionId.isEmpty())
        manager.setZefInfo(sessionId, QString(), QString());
}

void printReplies(NearFieldManager &manager, const QString &prefix)
{
    // The socket and the connect handler may both report one change: print it once.
    auto lastLine = std::make_shared<QMap<QString, QString>>();
    QObject::connect(&manager, &NearFieldManager::socketConnectStateChange, &manager,
                     [prefix, lastLine](const SocketReply &reply) {
                         const QString peer = QStringLiteral("%1_%2").arg(reply.getIp()).arg(reply.getPort());
                         const QString line = socketLine(reply);
                         if (lastLine->value(peer) == line)
                             return;
                         lastLine->insert(peer, line);
                         printLine(prefix + line);
                     });
    QObject::connect(&manager, &NearFieldManager::sendMessageStateChange, &manager,
                     [prefix](const MessageReply &reply) { printLine(prefix + messageLine(reply)); });
    QObject::connect(&manager, &NearFieldManager::reciveMessageStateChange, &manager,
                     [prefix](const MessageReply &reply) { printLine(prefix + receivedLine(reply)); });
}

// Connects and calls then() once the peer answered the ping; exits with 1 when it did not.
void connectThen(NearFieldManager &manager, const Device &device, int verifyType, int timeoutMs,
                 std::function<void()> then)
{
    DeviceEx target;
    static_cast<Device &>(target) = device;
    target.verifyType = verifyType;
    manager.connectToHostEx({target}, timeoutMs,
                            [&manager, then](qint64, const std::vector<std::pair<Device, quint16>> &devices) {
                                // Every device is listed; port 0 means it was not reached.
                                const bool reached = std::any_of(devices.begin(), devices.end(),
                                                                 [](const auto &pair) { return pair.second != 0; });
                                if (reached) {
                                    then();
                                    return;
                                }
                                // After the state changes still on their way, which say why.
                                QTimer::singleShot(0, &manager, [] {
                                    printLine(QStringLiteral("no answer from the peer"));
                                    QCoreApplication::exit(HostExitFailed);
                                });
                            });
}

// Announces the listening port; 0 when the controller refused.
quint64 announce(NearFieldManager &manager, const HostOptions &options, quint16 port)
{
    Discover::DiscoverServiceInfo info;
    info.type = options.discoverType;
    info.serviceName = *options.announce;
    info.uuid = options.uuid.value_or(QString());
    info.ip = manager.getUsingIp();
    info.port = port;
    info.notifyInterval = options.notifyIntervalMs.value_or(2000);
    if (options.data)
        info.datas.insert(0, options.data->toUtf8());
    if (options.byeData)
        info.datas.insert(1, options.byeData->toUtf8());
    return manager.getDiscoverController()->startService(info, [](const Discover::DiscoverCommingClientInfo &client) {
        out() << "client type " << client.type << " address " << client.ip << Qt::endl;
    });
}

int runDiscover(const HostOptions &options)
{
    NearFieldManager manager;
    initManager(manager, options.settings);
    Discover::DiscoverSearchInfo info;
    info.type = options.discoverType;
    info.serviceName = options.positionals.at(0);
    info.keepAliveTimeout = options.keepAliveMs;
    info.searchInterval = options.searchIntervalMs;
    info.params.insert(QStringLiteral("layer"), 0);
    const quint64 id = manager.getDiscoverController()->startSearch(
        info, [](quint64 type, const Discover::FindDiscoverServiceInfo &found, bool changed) {
            out() << "found state " << found.state << " changed " << int(changed) << " type " << type << " name "
                  << found.serviceName << " uuid " << found.uuid << " address " << found.ip << " port " << found.port;
            for (auto it = found.datas.constBegin(); it != found.datas.constEnd(); ++it)
                out() << " data" << it.key() << "=" << QString::fromUtf8(it.value()).toHtmlEscaped();
            out() << Qt::endl;
        });
    if (id == 0) {
        printLine(QStringLiteral("search refused"));
        manager.unInit();
        return HostExitFailed;
    }
    printLine(QStringLiteral("searching %1").arg(id));
    QTimer::singleShot(options.timeoutMs, &manager, [] { QCoreApplication::quit(); });
    const int result = QCoreApplication::exec();
    manager.unInit();
    return result;
}

int runListen(const HostOptions &options)
{
    if (!hasLocalToken(options.settings) && !hasSession(options.settings))
        printLine(QStringLiteral("note: no local token or session is set: peers can connect, their messages "
                                 "are refused"));
    NearFieldManager manager;
    initManager(manager, options.settings);
    printReplies(manager, QString());
    if (options.echo) {
        // Answer every received message over the channel it came on (the demo's second device).
        const QString prefix = *options.echo;
        const bool encrypt = !options.plain;
        QObject::connect(&manager, &NearFieldManager::reciveMessageStateChange, &manager,
                         [&manager, prefix, encrypt](const MessageReply &reply) {
                             MessageData answer;
                             answer.setEncrypt(encrypt);
                             answer.setEventData(prefix + reply.getEventData());
                             manager.sendData(answer, {Device{reply.getIp(), reply.getIp(), {reply.getPort()}}});
                         });
    }
    const quint16 port = manager.startService(options.port);
    if (port == 0) {
        printLine(QStringLiteral("listen failed on port %1").arg(options.port));
        manager.unInit();
        return HostExitFailed;
    }
    printLine(QStringLiteral("listening %1").arg(port));
    if (options.announce && announce(manager, options, port) == 0) {
        printLine(QStringLiteral("announcing refused"));
        manager.unInit();
        return HostExitFailed;
    }
    const int result = QCoreApplication::exec();
    manager.unInit();
    return result;
}

int runConnect(const HostOptions &options, const Device &device, const QString &text, bool sendMessage)
{
    const QString problem = admissionProblem(options);
    if (sendMessage && !problem.isEmpty()) {
        printError(QStringLiteral("nearfield-host: send-message: %1, so the peer cannot admit this host").arg(problem));
        return HostExitUsage;
    }
    if (!problem.isEmpty())
        printLine(QStringLiteral("note: %1: connecting works, a message would be refused").arg(problem));

    NearFieldManager manager;
    initManager(manager, options.settings);
    printReplies(manager, QString());
    const bool waitAnswer = options.waitAnswer;
    connectThen(manager, device, verifyTypeFor(options), options.timeoutMs, [&] {
        if (!sendMessage) {
            QCoreApplication::quit();
            return;
        }
        // With --wait-answer the peer's answer must arrive too (a listener with --echo sends one).
        auto acknowledged = std::make_shared<bool>(false);
        auto answered = std::make_shared<bool>(!waitAnswer);
        QObject::connect(&manager, &NearFieldManager::sendMessageStateChange, &manager,
                         [acknowledged, answered](const MessageReply &reply) {
                             if (reply.getResult() == MessageWritten)
                                 return;
                             if (reply.getResult() != MessageAcknowledged) {
                                 QCoreApplication::exit(HostExitFailed);
                                 return;
                             }
                             *acknowledged = true;
                             if (*answered)
                                 QCoreApplication::exit(HostExitOk);
                         });
        QObject::connect(&manager, &NearFieldManager::reciveMessageStateChange, &manager,
                         [acknowledged, answered](const MessageReply &) {
                             *answered = true;
                             if (*acknowledged)
                                 QCoreApplication::exit(HostExitOk);
                         });
        MessageData message;
        message.setEncrypt(!options.plain);
        message.setEventData(text);
        manager.sendData(message, {device});
    });
    const int runLimitMs = options.timeoutMs * 4;
    QTimer::singleShot(runLimitMs, &manager, [runLimitMs] {
        printLine(QStringLiteral("timed out after %1 ms").arg(runLimitMs));
        QCoreApplication::exit(HostExitFailed);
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

// Two devices over loopback: this process (A) and a child listening with an echo (B). They
// share a token and key made for this run only, handed to the child on standard input. The
// story ends as soon as A's message was acknowledged and B's answer has arrived.
int runDemo(const HostOptions &options)
{
    QMap<QString, QVariant> settings = options.settings;
    settings.insert(kLocalTokenKey, randomText(16));
    settings.insert(kLocalSecretKey, randomText(32));

    QProcess peer;
    peer.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QStringList peerArguments{QStringLiteral("listen"),   QStringLiteral("--port"), QStringLiteral("0"),
                              QStringLiteral("--settings"), QStringLiteral("-"),    QStringLiteral("--echo"),
                              QStringLiteral("echo: ")};
    if (options.plain)
        peerArguments << QStringLiteral("--plain");
    if (options.verbose)
        peerArguments << QStringLiteral("--verbose");
    peer.start(QCoreApplication::applicationFilePath(), peerArguments);
    if (!peer.waitForStarted(5000)) {
        printLine(QStringLiteral("could not start the second device"));
        return HostExitFailed;
    }
    for (auto it = settings.constBegin(); it != settings.constEnd(); ++it)
        peer.write(QStringLiteral("%1=%2\n").arg(it.key(), it.value().toString()).toUtf8());
    peer.write("\n");

    NearFieldManager manager;
    printLine(QStringLiteral("[A] library version %1").arg(manager.getVersion()));
    initManager(manager, settings);
    printReplies(manager, QStringLiteral("[A] "));

    int exitCode = HostExitFailed;
    bool connecting = false;
    bool answerReceived = false;
    bool acknowledged = false;
    auto finishWhenDone = [&] {
        if (answerReceived && acknowledged) {
            exitCode = HostExitOk; // both directions worked
            QCoreApplication::quit();
        }
    };
    QObject readingPeer;
    QObject::connect(&peer, &QProcess::readyReadStandardOutput, &readingPeer, [&] {
        while (peer.canReadLine()) {
            const QString line = QString::fromUtf8(peer.readLine()).trimmed();
            printLine(QStringLiteral("[B] ") + line);
            if (line.startsWith(QLatin1String("listening ")) && !connecting) {
                // B listens: start now.
                connecting = true;
                Device device{QStringLiteral("B"), QStringLiteral("127.0.0.1"), {quint16(line.mid(10).toUInt())}};
                connectThen(manager, device, 3, 5000, [&manager, device, &options] {
                    MessageData message;
                    message.setEncrypt(!options.plain);
                    message.setEventData(QStringLiteral("hello from A"));
                    manager.sendData(message, {device});
                });
            }
        }
    });
    QObject::connect(&peer, qOverload<int, QProcess::ExitStatus>(&QProcess::finished), &readingPeer, [] {
        printLine(QStringLiteral("the second device ended early"));
        QCoreApplication::exit(HostExitFailed);
    });
    QObject::connect(&manager, &NearFieldManager::sendMessageStateChange, &manager, [&](const MessageReply &reply) {
        if (reply.getResult() == MessageAcknowledged) {
            acknowledged = true;
            finishWhenDone();
        } else if (reply.getResult() != MessageWritten) {
            QCoreApplication::exit(HostExitFailed);
        }
    });
    QObject::connect(&manager, &NearFieldManager::reciveMessageStateChange, &manager, [&](const MessageReply &) {
        answerReceived = true;
        finishWhenDone();
    });
    QTimer::singleShot(15000, &manager, [] {
        printLine(QStringLiteral("demo timed out"));
        QCoreApplication::exit(HostExitFailed);
    });
    QCoreApplication::exec();
    // The story is told: what B says while it is stopped is not part of it.
    QObject::disconnect(&peer, nullptr, &readingPeer, nullptr);
    manager.unInit();
    peer.terminate();
    if (!peer.waitForFinished(3000))
        peer.kill();
    printLine(exitCode == HostExitOk ? QStringLiteral("demo ok") : QStringLiteral("demo failed"));
    return exitCode;
}

std::vector<HostCommand> hostCommands()
{
    return {
        {QStringLiteral("demo"), QStringLiteral("demo"),
         QStringLiteral("Two devices (this process and a child) connect over loopback with a token and key made for "
                        "the run, and send a message each way."),
         QStringLiteral("none (it makes its own)"),
         {},
         {},
         nullptr,
         [](const HostOptions &options) { return runDemo(options); }},
        {QStringLiteral("listen"), QStringLiteral("listen [--port P] [--echo PREFIX] [--announce NAME [--type MASK]]"),
         QStringLiteral("Listen and print every connection state and received message until interrupted; with "
                        "--announce, announce the service NAME with the port and this machine's address."),
         QStringLiteral("LocalAuthToken and LocalAuthSecretKey, or SessionId and the TokenService* settings, to admit "
                        "peers; DiscoverDataKey and DiscoverDataIv to send data items"),
         {},
         {},
         [](HostOptions *options, QString *problem) {
             if (options->announce)
                 return true;
             const std::pair<bool, const char *> announceOnly[] = {{bool(options->uuid), "--uuid"},
                                                                   {bool(options->data), "--data"},
                                                                   {bool(options->byeData), "--bye-data"},
                                                                   {bool(options->notifyIntervalMs), "--notify-interval"}};
             for (const auto &option : announceOnly) {
                 if (option.first) {
                     *problem = QStringLiteral("%1 needs --announce").arg(QLatin1String(option.second));
                     return false;
                 }
             }
             return true;
         },
         [](const HostOptions &options) { return runListen(options); }},
        {QStringLiteral("connect"), QStringLiteral("connect HOST:PORT"),
         QStringLiteral("Connect, wait for the pong (or the time-out) and print the states."),
         QStringLiteral("none"),
         {QStringLiteral("HOST:PORT")},
         {},
         [](HostOptions *options, QString *problem) {
             Device device;
             if (!parseHostPort(options->positionals.at(0), &device, problem)) {
                 *problem = QStringLiteral("\"%1\": %2").arg(options->positionals.at(0), *problem);
                 return false;
             }
             options->to = device;
             return true;
         },
         [](const HostOptions &options) { return runConnect(options, *options.to, QString(), false); }},
        {QStringLiteral("send-message"), QStringLiteral("send-message --to HOST:PORT TEXT [--wait-answer]"),
         QStringLiteral("Connect, send one message and print its results; exit 0 once it is acknowledged."),
         QStringLiteral("LocalAuthToken and LocalAuthSecretKey (verify type 3), or SessionId and the TokenService* "
                        "settings (verify type 1)"),
         {QStringLiteral("TEXT")},
         {QStringLiteral("to")},
         nullptr,
         [](const HostOptions &options) { return runConnect(options, *options.to, options.positionals.at(0), true); }},
        {QStringLiteral("discover"), QStringLiteral("discover NAME [--type MASK] [--timeout MS]"),
         QStringLiteral("Search for the service NAME and print each report until the time-out (default 5000 ms)."),
         QStringLiteral("DiscoverDataKey and DiscoverDataIv to read data items"),
         {QStringLiteral("NAME")},
         {},
         nullptr,
         [](const HostOptions &options) { return runDiscover(options); }},
    };
}

QString versionText()
{
    NearFieldManager manager;
    return QStringLiteral("nearfield-host %1 (library version %2)")
        .arg(QStringLiteral(NEARFIELD_HOST_VERSION))
        .arg(manager.getVersion());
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
    QCoreApplication::setApplicationVersion(QStringLiteral(NEARFIELD_HOST_VERSION));

    // The host's own lines tell the story; the library's log is for whoever asks for it.
    const bool rulesGiven = !qEnvironmentVariableIsEmpty("QT_LOGGING_RULES");
    if (!rulesGiven)
        QLoggingCategory::setFilterRules(QStringLiteral("meridel_nearfield.info=false\nmeridel_discover.info=false\n"
                                                        "meridel_other.info=false"));

    const std::vector<HostCommand> commands = hostCommands();
    const HostInvocation invocation = parseHostArguments(QCoreApplication::arguments().mid(1), commands, hostOptions(),
                                                         QStringLiteral("demo"), versionText);
    if (!invocation.command) {
        if (invocation.messageIsError)
            printError(invocation.message);
        else
            out() << invocation.message << (invocation.message.endsWith(QLatin1Char('\n')) ? "" : "\n") << Qt::flush;
        return invocation.exitCode;
    }

    if (invocation.options.verbose && !rulesGiven)
        QLoggingCategory::setFilterRules(QString());

    // Ctrl-C and termination end the event loop, so the manager is uninitialised cleanly.
    if (::pipe(s_signalPipe) == 0) {
        auto *notifier = new QSocketNotifier(s_signalPipe[0], QSocketNotifier::Read, &app);
        QObject::connect(notifier, &QSocketNotifier::activated, &app, [] { QCoreApplication::quit(); });
        std::signal(SIGINT, onTerminate);
        std::signal(SIGTERM, onTerminate);
    }
    return invocation.command->run(invocation.options);
}
