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
#include "StdinReader.h"
#include "TransferWatch.h"

#include <discover/DiscoverController>
#include <nearfield/core/NearFieldManager>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSocketNotifier>
#include <QTemporaryDir>
#include <QTextStream>
#include <QTimer>
#include <QUuid>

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
const QString kResumeFileKey = QStringLiteral("ResumeFileKey");
const char kResumeFileKeyVariable[] = "NEARFIELD_RESUME_FILE_KEY";
// Long enough for one small package to be written and one file deleted, even under the
// sanitizers.
constexpr int kFinishGraceMs = 1000;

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
// The resume-file key may come from the environment, so that it stays off the command line and
// out of settings files; a setting wins.
bool initManager(NearFieldManager &manager, const HostOptions &options)
{
    QMap<QString, QVariant> settings = options.settings;
    const QString sessionId = settings.take(kSessionIdKey).toString();
    if (settings.value(kResumeFileKey).toString().isEmpty() && !qEnvironmentVariableIsEmpty(kResumeFileKeyVariable))
        settings.insert(kResumeFileKey, qEnvironmentVariable(kResumeFileKeyVariable));
    if (options.downloadDir && !QDir().mkpath(*options.downloadDir)) {
        printError(QStringLiteral("nearfield-host: cannot make the download directory %1").arg(*options.downloadDir));
        return false;
    }
    manager.init(settings);
    if (!sessionId.isEmpty())
        manager.setZefInfo(sessionId, QString(), QString());
    if (options.downloadDir)
        manager.setDownloadPath(*options.downloadDir);
    return true;
}

// unInit, then let the event loop run what it still holds (releases and deleteLaters that the
// stop posted), so that nothing is left for the application's own teardown.
void stopManager(NearFieldManager &manager)
{
    manager.unInit();
    QCoreApplication::sendPostedEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Progress goes to a bar on a terminal only.
TransferWatch::Progress progressStyle()
{
    return ::isatty(STDOUT_FILENO) ? TransferWatch::Progress::Bar : TransferWatch::Progress::Lines;
}

// Sends one file to device; the id, 0 when the manager refused.
qint64 sendOneFile(NearFieldManager &manager, const Device &device, const QString &path, bool encrypt)
{
    FileData data;
    data.setFilePath(QFileInfo(path).absoluteFilePath());
    data.setIsSender(true);
    data.setEncrypt(encrypt);
    return manager.sendFile(data, {device});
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

// Connects and calls then() once the peer answered the ping; when it did not, says so and calls
// unreached, by default ending the run with 1.
void connectThen(NearFieldManager &manager, const Device &device, int verifyType, int timeoutMs,
                 std::function<void()> then, std::function<void()> unreached = nullptr)
{
    if (!unreached)
        unreached = [] { QCoreApplication::exit(HostExitFailed); };
    DeviceEx target;
    static_cast<Device &>(target) = device;
    target.verifyType = verifyType;
    manager.connectToHostEx({target}, timeoutMs,
                            [&manager, then, unreached](qint64, const std::vector<std::pair<Device, quint16>> &devices) {
                                // Every device is listed; port 0 means it was not reached.
                                const bool reached = std::any_of(devices.begin(), devices.end(),
                                                                 [](const auto &pair) { return pair.second != 0; });
                                if (reached) {
                                    then();
                                    return;
                                }
                                // After the state changes still on their way, which say why.
                                QTimer::singleShot(0, &manager, [unreached] {
                                    printLine(QStringLiteral("no answer from the peer"));
                                    unreached();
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
    if (!initManager(manager, options))
        return HostExitFailed;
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
        stopManager(manager);
        return HostExitFailed;
    }
    printLine(QStringLiteral("searching %1").arg(id));
    QTimer::singleShot(options.timeoutMs, &manager, [] { QCoreApplication::quit(); });
    const int result = QCoreApplication::exec();
    stopManager(manager);
    return result;
}

FileData ownerData(const QString &ownerId)
{
    FileData data;
    data.setOwnerId(ownerId);
    return data;
}

// One command line of listen's standard input; its outcome arrives as reports.
void runListenCommand(NearFieldManager &manager, const HostOptions &options, TransferWatch &watch, const QString &line)
{
    const QString trimmed = line.trimmed();
    if (trimmed.isEmpty())
        return;
    static const QRegularExpression space(QStringLiteral("\\s+"));
    const QString name = trimmed.section(space, 0, 0);
    const QString first = trimmed.section(space, 1, 1);
    // A path may hold spaces: it is the rest of the line.
    const QString rest = trimmed.section(space, 2);
    auto refuse = [&watch](const QString &why) { watch.printLine(QStringLiteral("command refused: %1").arg(why)); };
    auto device = [&](Device *target) {
        QString problem;
        if (parseHostPort(first, target, &problem))
            return true;
        refuse(QStringLiteral("%1 \"%2\": %3").arg(name, first, problem));
        return false;
    };
    if (name == QLatin1String("quit")) {
        QCoreApplication::exit(HostExitOk);
    } else if (name == QLatin1String("send-file") || name == QLatin1String("recover")) {
        Device target;
        if (rest.isEmpty()) {
            refuse(name == QLatin1String("recover") ? QStringLiteral("recover needs HOST:PORT OWNER_ID")
                                                    : QStringLiteral("send-file needs HOST:PORT PATH"));
            return;
        }
        if (!device(&target))
            return;
        const bool recover = name == QLatin1String("recover");
        connectThen(
            manager, target, verifyTypeFor(options), options.timeoutMs,
            [&manager, &watch, target, rest, recover, encrypt = !options.plain] {
                if (recover) {
                    if (!manager.recoverTaskByOwnerId(ownerData(rest), target))
                        watch.printLine(QStringLiteral("recover refused: %1").arg(rest));
                    return;
                }
                const qint64 id = sendOneFile(manager, target, rest, encrypt);
                if (id == 0)
                    watch.printLine(QStringLiteral("send refused: %1").arg(rest));
                else
                    watch.followTask(id, rest);
            },
            [] {});
    } else if (name == QLatin1String("pause") || name == QLatin1String("resume") || name == QLatin1String("cancel")) {
        if (first.isEmpty() || !rest.isEmpty()) {
            refuse(QStringLiteral("%1 needs OWNER_ID").arg(name));
            return;
        }
        if (name == QLatin1String("pause"))
            manager.pauseTaskByOwnerId(ownerData(first));
        else if (name == QLatin1String("resume"))
            manager.resumeTaskByOwnerId(ownerData(first));
        else
            manager.cancelTaskByOwnerId(ownerData(first));
    } else {
        refuse(QStringLiteral("unknown command \"%1\" (send-file, pause, resume, cancel, recover, quit)").arg(name));
    }
}

int runListen(const HostOptions &options)
{
    if (!hasLocalToken(options.settings) && !hasSession(options.settings))
        printLine(QStringLiteral("note: no local token or session is set: peers can connect, their messages "
                                 "are refused"));
    NearFieldManager manager;
    if (!initManager(manager, options))
        return HostExitFailed;
    printReplies(manager, QString());
    TransferWatch watch(manager, TransferWatch::Progress::Lines, QString(), true);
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
        stopManager(manager);
        return HostExitFailed;
    }
    printLine(QStringLiteral("listening %1").arg(port));
    // Commands, one a line; the end of input leaves the host listening.
    QObject commands;
    watch.ownerKnown = [&watch](const TransferWatch::File &file) {
        watch.printLine(QStringLiteral("sending %1 owner %2").arg(file.label, file.ownerId));
    };
    StdinReader::instance().watch(&commands, [&](const QString &line) { runListenCommand(manager, options, watch, line); },
                                  nullptr);
    if (options.announce && announce(manager, options, port) == 0) {
        printLine(QStringLiteral("announcing refused"));
        stopManager(manager);
        return HostExitFailed;
    }
    const int result = QCoreApplication::exec();
    stopManager(manager);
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
    if (!initManager(manager, options))
        return HostExitFailed;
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
    stopManager(manager);
    return result;
}

// Connects to options.to, then start() begins the transfers that the watch follows. The run
// ends once each of them ended, or with 1 when the peer was not reached or no report came for
// four times the time-out (a paused transfer may wait as long as it likes). Then one line per
// file gives its final status and result; 0 only when every file ended with 8.
int runTransfers(const HostOptions &options, const QString &command,
                 const std::function<bool(NearFieldManager &, TransferWatch &)> &start)
{
    const QString problem = admissionProblem(options);
    if (!problem.isEmpty()) {
        printError(QStringLiteral("nearfield-host: %1: %2, so the peer cannot admit this host").arg(command, problem));
        return HostExitUsage;
    }
    NearFieldManager manager;
    if (!initManager(manager, options))
        return HostExitFailed;
    printReplies(manager, QString());
    // Both signals: a recovered transfer may be on either side, and a failure reply comes on
    // the side the data names.
    TransferWatch watch(manager, progressStyle(), QString(), false);
    watch.ownerKnown = [&watch](const TransferWatch::File &file) {
        if (file.taskId != 0)
            watch.printLine(QStringLiteral("sending %1 owner %2").arg(file.label, file.ownerId));
    };
    watch.ended = [&watch, &manager](const TransferWatch::File &) {
        if (!watch.allFollowedEnded())
            return;
        // A receiver reports 8 before its final acknowledgement is written, and a sender
        // before its resume file is deleted on the reader's worker: stopping at once would
        // leave the peer waiting for the answer, or a stale record here. A moment for them.
        QTimer::singleShot(kFinishGraceMs, &manager, [] { QCoreApplication::exit(HostExitOk); });
    };
    bool started = false;
    connectThen(manager, *options.to, verifyTypeFor(options), options.timeoutMs, [&] {
        started = true;
        if (!start(manager, watch))
            QCoreApplication::exit(HostExitFailed);
    });
    const int limitMs = options.timeoutMs * 4;
    QTimer stall;
    stall.setInterval(std::min(limitMs, 500));
    QElapsedTimer sinceRun;
    sinceRun.start();
    QObject::connect(&stall, &QTimer::timeout, &manager, [&] {
        const bool quiet = started ? watch.msSinceLastReport() > limitMs && !watch.anyPaused() : sinceRun.elapsed() > limitMs;
        if (!quiet)
            return;
        watch.printLine(started ? QStringLiteral("no report for %1 ms").arg(limitMs)
                                : QStringLiteral("timed out after %1 ms").arg(limitMs));
        QCoreApplication::exit(HostExitFailed);
    });
    stall.start();
    QCoreApplication::exec();
    stall.stop();
    bool allFinished = started && !watch.files().empty();
    for (const TransferWatch::File &file : watch.files()) {
        if (!file.followed)
            continue;
        allFinished = allFinished && file.status == FileFinished;
        watch.printLine(QStringLiteral("done %1 owner %2 status %3 result %4")
                            .arg(file.label, file.ownerId.isEmpty() ? QStringLiteral("-") : file.ownerId,
                                 QStringLiteral("%1 (%2)").arg(file.status).arg(fileStatusName(file.status)),
                                 QStringLiteral("%1 (%2)").arg(file.result).arg(fileResultName(file.result))));
    }
    stopManager(manager);
    return allFinished ? HostExitOk : HostExitFailed;
}

int runSendFile(const HostOptions &options)
{
    return runTransfers(options, QStringLiteral("send-file"), [&options](NearFieldManager &manager, TransferWatch &watch) {
        for (const QString &path : options.positionals) {
            const qint64 id = sendOneFile(manager, *options.to, path, !options.plain);
            if (id == 0) {
                watch.printLine(QStringLiteral("send refused: %1").arg(path));
                return false;
            }
            watch.followTask(id, path);
        }
        return true;
    });
}

int runRecover(const HostOptions &options)
{
    const QString ownerId = options.positionals.at(0);
    return runTransfers(options, QStringLiteral("recover"), [&options, ownerId](NearFieldManager &manager, TransferWatch &watch) {
        watch.followOwner(ownerId);
        if (manager.recoverTaskByOwnerId(ownerData(ownerId), *options.to))
            return true;
        watch.printLine(QStringLiteral("recover refused: %1").arg(ownerId));
        return false;
    });
}

QString randomText(int length)
{
    static const char alphabet[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    QString text;
    for (int i = 0; i < length; ++i)
        text.append(QLatin1Char(alphabet[QRandomGenerator::system()->bounded(int(sizeof(alphabet) - 1))]));
    return text;
}

// A file of size bytes made for the run; false when it could not be written.
bool writeDemoFile(const QString &path, qint64 size)
{
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return false;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    QByteArray chunk(64 * 1024, Qt::Uninitialized);
    for (qint64 left = size; left > 0; left -= chunk.size()) {
        QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(chunk.data()), chunk.size() / 4);
        if (file.write(chunk.constData(), std::min<qint64>(left, chunk.size())) < 0)
            return false;
    }
    return true;
}

// "identical (N bytes)" when the copy holds the source's bytes, else what differs.
QString compareCopy(const QString &source, const QString &copy)
{
    QFile a(source);
    QFile b(copy);
    if (!a.open(QIODevice::ReadOnly) || !b.open(QIODevice::ReadOnly))
        return QStringLiteral("missing");
    if (a.size() != b.size())
        return QStringLiteral("differs (%1 bytes, the source %2)").arg(b.size()).arg(a.size());
    QCryptographicHash hashA(QCryptographicHash::Sha256);
    QCryptographicHash hashB(QCryptographicHash::Sha256);
    hashA.addData(&a);
    hashB.addData(&b);
    return hashA.result() == hashB.result() ? QStringLiteral("identical (%1 bytes)").arg(a.size())
                                            : QStringLiteral("differs");
}

// Two devices over loopback: this process (A) and a child listening with an echo (B). They
// share a token and keys made for this run only, handed to the child on standard input. A
// sends B a message and B answers, A sends B a file, then B sends A one (told so on its
// standard input); the story ends once the last file arrived, and the copies are checked byte
// for byte.
int runDemo(const HostOptions &options)
{
    QTemporaryDir work;
    if (!work.isValid()) {
        printLine(QStringLiteral("could not make a directory for the run"));
        return HostExitFailed;
    }
    QMap<QString, QVariant> settings = options.settings;
    settings.insert(kLocalTokenKey, randomText(16));
    settings.insert(kLocalSecretKey, randomText(32));
    if (settings.value(kResumeFileKey).toString().isEmpty())
        settings.insert(kResumeFileKey, QString::fromLatin1(QUuid::createUuid().toRfc4122().toHex()));
    HostOptions own = options;
    own.settings = settings;
    own.downloadDir = work.filePath(QStringLiteral("a"));
    const QString peerDownloads = work.filePath(QStringLiteral("b"));
    // Not multiples of a block, so each ends with a short one.
    const QString fromA = work.filePath(QStringLiteral("outbox-a/demo-from-a.bin"));
    const QString fromB = work.filePath(QStringLiteral("outbox-b/demo-from-b.bin"));
    if (!writeDemoFile(fromA, 3 * 1024 * 1024 + 17) || !writeDemoFile(fromB, 2 * 1024 * 1024 + 5)) {
        printLine(QStringLiteral("could not write the demo's files"));
        return HostExitFailed;
    }

    QProcess peer;
    peer.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QStringList peerArguments{QStringLiteral("listen"),       QStringLiteral("--port"),     QStringLiteral("0"),
                              QStringLiteral("--settings"),   QStringLiteral("-"),          QStringLiteral("--echo"),
                              QStringLiteral("echo: "),       QStringLiteral("--download-dir"), peerDownloads};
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
    if (!initManager(manager, own))
        return HostExitFailed;
    printReplies(manager, QStringLiteral("[A] "));
    const quint16 ownPort = manager.startService(0);
    TransferWatch watch(manager, TransferWatch::Progress::Silent, QStringLiteral("[A] "), true);

    int exitCode = HostExitFailed;
    bool connecting = false;
    bool answerReceived = false;
    bool acknowledged = false;
    qint64 fileSentId = 0;
    QString fileReceived;
    Device deviceB;
    // One step after the other: the two processes draw their ids from one seed (this machine's
    // address), so tasks of both started in the same second could share an id on one channel.
    auto sendFileToB = [&] {
        if (!answerReceived || !acknowledged || fileSentId)
            return;
        fileSentId = sendOneFile(manager, deviceB, fromA, !options.plain);
        watch.followTask(fileSentId, fromA);
    };
    watch.ended = [&](const TransferWatch::File &file) {
        if (file.status != FileFinished) {
            QCoreApplication::exit(HostExitFailed);
            return;
        }
        // To A's second loopback address, so that B makes a channel of its own rather than
        // take the one A opened (the library finds a channel by the peer's address).
        peer.write(QStringLiteral("send-file 127.0.0.2:%1 %2\n").arg(ownPort).arg(fromB).toUtf8());
    };
    QObject::connect(&manager, &NearFieldManager::reciveFileStateChange, &manager, [&](const FileTransferReply &reply) {
        if (reply.getTransferFileStatus() == FileFinished) {
            fileReceived = reply.getFilePath();
            exitCode = HostExitOk; // both directions worked
            QCoreApplication::quit();
        } else if (reply.getTransferFileStatus() == FileFailed) {
            QCoreApplication::exit(HostExitFailed);
        }
    });
    QObject readingPeer;
    QObject::connect(&peer, &QProcess::readyReadStandardOutput, &readingPeer, [&] {
        while (peer.canReadLine()) {
            const QString line = QString::fromUtf8(peer.readLine()).trimmed();
            // The story tells where files start and end, not each tenth of them.
            if (!line.contains(QLatin1String(" progress ")))
                printLine(QStringLiteral("[B] ") + line);
            if (line.startsWith(QLatin1String("listening ")) && !connecting) {
                // B listens: start now.
                connecting = true;
                deviceB = Device{QStringLiteral("B"), QStringLiteral("127.0.0.1"), {quint16(line.mid(10).toUInt())}};
                connectThen(manager, deviceB, 3, 5000, [&manager, &deviceB, &options] {
                    MessageData message;
                    message.setEncrypt(!options.plain);
                    message.setEventData(QStringLiteral("hello from A"));
                    manager.sendData(message, {deviceB});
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
            sendFileToB();
        } else if (reply.getResult() != MessageWritten) {
            QCoreApplication::exit(HostExitFailed);
        }
    });
    QObject::connect(&manager, &NearFieldManager::reciveMessageStateChange, &manager, [&](const MessageReply &) {
        answerReceived = true;
        sendFileToB();
    });
    QTimer::singleShot(30000, &manager, [] {
        printLine(QStringLiteral("demo timed out"));
        QCoreApplication::exit(HostExitFailed);
    });
    QCoreApplication::exec();
    // The story is told: what B says while it is stopped is not part of it.
    QObject::disconnect(&peer, nullptr, &readingPeer, nullptr);
    stopManager(manager);
    peer.terminate();
    if (!peer.waitForFinished(3000))
        peer.kill();
    if (exitCode == HostExitOk) {
        const QString onB = compareCopy(fromA, QDir(peerDownloads).filePath(QFileInfo(fromA).fileName()));
        const QString onA = compareCopy(fromB, fileReceived);
        printLine(QStringLiteral("[A] copy of %1 on B: %2").arg(QFileInfo(fromA).fileName(), onB));
        printLine(QStringLiteral("[A] copy of %1 on A: %2").arg(QFileInfo(fromB).fileName(), onA));
        if (!onB.startsWith(QLatin1String("identical")) || !onA.startsWith(QLatin1String("identical")))
            exitCode = HostExitFailed;
    }
    printLine(exitCode == HostExitOk ? QStringLiteral("demo ok") : QStringLiteral("demo failed"));
    return exitCode;
}

std::vector<HostCommand> hostCommands()
{
    return {
        {QStringLiteral("demo"), QStringLiteral("demo"),
         QStringLiteral("Two devices (this process and a child) connect over loopback with a token and key made for "
                        "the run, and send a message and a file of a few megabytes each way; the copies are checked byte "
                        "for byte."),
         QStringLiteral("none (it makes its own)"),
         {},
         {},
         nullptr,
         [](const HostOptions &options) { return runDemo(options); }},
        {QStringLiteral("listen"), QStringLiteral("listen [--port P] [--echo PREFIX] [--announce NAME [--type MASK]]"),
         QStringLiteral("Listen and print every connection state, received message and file report until "
                        "interrupted or told to quit. Standard input takes commands, one a line: send-file HOST:PORT "
                        "PATH, pause OWNER_ID, resume OWNER_ID, cancel OWNER_ID, recover HOST:PORT OWNER_ID, quit. "
                        "With --announce, announce the service NAME with the port and this machine's address."),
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
        {QStringLiteral("send-file"), QStringLiteral("send-file --to HOST:PORT PATH..."),
         QStringLiteral("Connect, send the files and show their progress; print each file's owner id, then its "
                        "final status and result; exit 0 only when every file finished."),
         QStringLiteral("LocalAuthToken and LocalAuthSecretKey (verify type 3), or SessionId and the TokenService* "
                        "settings (verify type 1); ResumeFileKey to keep resume files"),
         {QStringLiteral("PATH...")},
         {QStringLiteral("to")},
         nullptr,
         [](const HostOptions &options) { return runSendFile(options); }},
        {QStringLiteral("recover"), QStringLiteral("recover --to HOST:PORT OWNER_ID"),
         QStringLiteral("Connect and take up the transfer OWNER_ID again from the resume files under "
                        "--download-dir, as its sender or its receiver; show its progress and exit 0 once it "
                        "finished."),
         QStringLiteral("as send-file, and the ResumeFileKey the files were written with"),
         {QStringLiteral("OWNER_ID")},
         {QStringLiteral("to")},
         nullptr,
         [](const HostOptions &options) { return runRecover(options); }},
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
