// listen: a listening device that prints what happens and takes commands on standard input.

#include "HostCommands.h"
#include "HostCommon.h"
#include "HostOutput.h"
#include "HostValues.h"
#include "LocalChecks.h"
#include "StdinReader.h"
#include "TransferWatch.h"

#include <discover/DiscoverController>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTcpServer>

using namespace Nearfield;

namespace {

// Announces the listening port; 0 when the controller refused.
quint64 announce(NearFieldManager &manager, const HostOptions &options, quint16 port)
{
    // The caller must have checked options.announce, which is dereferenced below. The optional
    // texts go under fixed keys, 0 for data and 1 for byeData, so one that is absent leaves its
    // key out and does not shift the other.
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
        printLine(QStringLiteral("client type %1 address %2").arg(client.type).arg(printable(client.ip)));
    });
}

// Why port cannot be listened on, asked of the system itself, since the manager answers 0 only.
QString bindProblem(quint16 port)
{
    // Tries the port with a server of its own. If that works, the port is free and the cause lies
    // elsewhere; if not, the system's error text is the answer. The probe lets go of the port when
    // it goes out of scope.
    QTcpServer probe;
    if (probe.listen(QHostAddress::Any, port))
        return QStringLiteral("the library could not start its server");
    return probe.errorString();
}

// A transfer this process knows and that has not ended.
bool knowsTransfer(const TransferWatch &watch, const QString &ownerId)
{
    // An ended record does not stop the search, since a running one with the same owner id may
    // follow it.
    for (const TransferWatch::File &file : watch.files()) {
        if (file.ownerId == ownerId && !file.ended())
            return true;
    }
    return false;
}

// Looks for the file of either side, because an owner id alone does not tell whether the transfer
// was a sending or a receiving one.
bool hasResumeFile(const HostOptions &options, const QString &ownerId)
{
    const QDir dir(resumeDirOf(options));
    return QFileInfo::exists(dir.filePath(ownerId + QStringLiteral("_send.config")))
           || QFileInfo::exists(dir.filePath(ownerId + QStringLiteral("_receive.config")));
}

// Runs one line of input: the first word selects the command, and whatever is wrong with the rest
// is printed as a refusal while the host goes on listening. Sending and recovering only begin
// here; their outcome arrives later through the callback and the watch.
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
        refuse(QStringLiteral("%1 \"%2\": %3").arg(printable(name), printable(first), problem));
        return false;
    };
    // This only asks the event loop to end; runListen then stops the manager and returns the code
    // given here.
    if (name == QLatin1String("quit")) {
        QCoreApplication::exit(HostExitOk);
    } else if (name == QLatin1String("send-file") || name == QLatin1String("recover")) {
        Device target;
        const bool recover = name == QLatin1String("recover");
        // For recover the rest is the owner id, for send-file the path; neither command can do
        // without it.
        if (rest.isEmpty()) {
            refuse(recover ? QStringLiteral("recover needs HOST:PORT OWNER_ID")
                           : QStringLiteral("send-file needs HOST:PORT PATH"));
            return;
        }
        if (!device(&target))
            return;
        // A recovery names no path, so there is nothing to check on disk for it.
        if (!recover) {
            QString problem;
            if (!checkSourceFile(rest, &problem)) {
                refuse(problem);
                return;
            }
        }
        // The callback may run after this function has returned, so it holds copies of the target,
        // the text and the flags. The manager and the watch are held by reference and must outlive
        // the connection attempt.
        connectThen(
            manager, target, verifyTypeFor(options), options.timeoutMs,
            [&manager, &watch, target, rest, recover, encrypt = !options.plain] {
                if (recover) {
                    if (!manager.recoverTaskByOwnerId(ownerData(rest), target))
                        watch.printLine(QStringLiteral("recover refused: %1").arg(printable(rest)));
                    return;
                }
                // An id of 0 means that no task was made. Any other id is handed to the watch,
                // which also picks up reports that came in before it knew the id.
                const qint64 id = sendOneFile(manager, target, rest, encrypt);
                if (id == 0)
                    watch.printLine(QStringLiteral("send refused: %1").arg(printable(rest)));
                else
                    watch.followTask(id, rest);
            },
            [] {});
    } else if (name == QLatin1String("pause") || name == QLatin1String("resume") || name == QLatin1String("cancel")) {
        // Exactly one word may follow: an owner id holds no space here, so "pause a b" is refused
        // rather than taken as "a".
        if (first.isEmpty() || !rest.isEmpty()) {
            refuse(QStringLiteral("%1 needs OWNER_ID").arg(name));
            return;
        }
        // The library answers an owner id no connection knows with silence; a cancel still
        // removes its resume files.
        const bool known = knowsTransfer(watch, first);
        // Only cancel can do something for a transfer that is not running: with abc_send.config on
        // disk, "cancel abc" goes to the manager, while "pause abc" falls through to the refusal
        // below.
        if (name == QLatin1String("cancel") && !known && hasResumeFile(options, first)) {
            watch.printLine(QStringLiteral("cancelling the stored transfer %1: its resume files are removed").arg(first));
            manager.cancelTaskByOwnerId(ownerData(first));
            return;
        }
        if (!known) {
            refuse(QStringLiteral("no transfer %1").arg(printable(first)));
            return;
        }
        if (name == QLatin1String("pause"))
            manager.pauseTaskByOwnerId(ownerData(first));
        else if (name == QLatin1String("resume"))
            manager.resumeTaskByOwnerId(ownerData(first));
        else
            manager.cancelTaskByOwnerId(ownerData(first));
    } else {
        refuse(QStringLiteral("unknown command \"%1\" (send-file, pause, resume, cancel, recover, quit)").arg(printable(name)));
    }
}

} // namespace

int runListen(const HostOptions &options)
{
    if (!hasLocalToken(options.settings) && !hasSession(options.settings)) {
        printLine(QStringLiteral("note: no local token or session is set: peers can connect, their messages are refused. "
                                 "\"nearfield-host make-settings > nearfield.ini\" makes a token and keys; give both "
                                 "devices the same file with --settings nearfield.ini"));
    }
    NearFieldManager manager;
    if (!initManager(manager, options))
        return HostExitFailed;
    printReplies(manager, QString());
    // Made before the service starts, so that the reports of the first peer find it connected. The
    // last argument lets it keep records of transfers that nobody here asked to follow; pause,
    // resume and cancel look their owner ids up in those records.
    TransferWatch watch(manager, TransferWatch::Progress::Lines, QString(), true);
    // The watch fills in the peer and the owner id, which makes a line that can be typed back into
    // this host as it stands.
    watch.continueHint = QStringLiteral("recover %1 %2");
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
    // The returned port, not the requested one, is what gets printed and announced below.
    const quint16 port = manager.startService(options.port);
    if (port == 0) {
        stopManager(manager);
        printLine(QStringLiteral("listen failed on port %1: %2").arg(options.port).arg(bindProblem(options.port)));
        return HostExitFailed;
    }
    printLine(QStringLiteral("downloads go to %1").arg(printable(downloadDirOf(options))));
    printLine(resumeFileKeyOf(options).isEmpty()
                  ? QStringLiteral("no resume files are kept (no ResumeFileKey): transfers cannot be recovered after a restart")
                  : QStringLiteral("resume files go to %1").arg(printable(resumeDirOf(options))));
    printLine(QStringLiteral("listening %1").arg(port));
    // Commands, one a line; the end of input leaves the host listening.
    QObject commands;
    // Set before input is watched, so that the first send-file already reports its owner id, which
    // the user needs for pause, resume and cancel.
    watch.ownerKnown = [&watch](const TransferWatch::File &file) {
        watch.printLine(QStringLiteral("sending %1 owner %2").arg(printable(file.label), printable(file.ownerId)));
    };
    // The handler refers to locals of this function. They are declared before the context object
    // and so destroyed after it, and the event loop below runs while they all exist.
    StdinReader::instance().watch(&commands, [&](const QString &line) { runListenCommand(manager, options, watch, line); },
                                  nullptr);
    // The test of the option comes first because announce reads its value. A refused announcement
    // ends the host, although the service is already listening.
    if (options.announce && announce(manager, options, port) == 0) {
        printLine(QStringLiteral("announcing refused"));
        stopManager(manager);
        return HostExitFailed;
    }
    // Returns once something calls exit, with the code given there.
    const int result = QCoreApplication::exec();
    stopManager(manager);
    return result;
}
