#include "HostCommon.h"

#include "HostOutput.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTimer>

#include <algorithm>
#include <memory>

using namespace Nearfield;

const QString kSessionIdKey = QStringLiteral("SessionId");
const QString kLocalTokenKey = QStringLiteral("LocalAuthToken");
const QString kLocalSecretKey = QStringLiteral("LocalAuthSecretKey");
const QString kResumeFileKey = QStringLiteral("ResumeFileKey");
const char kResumeFileKeyVariable[] = "NEARFIELD_RESUME_FILE_KEY";

void printLine(const QString &line)
{
    out() << line;
    endLine();
}

void printError(const QString &line)
{
    out().flush(); // what was printed before the error comes before it
    QTextStream(stderr) << line << Qt::endl;
}

namespace {
QString randomFrom(const char *alphabet, int alphabetSize, int length)
{
    QString text;
    for (int i = 0; i < length; ++i)
        text.append(QLatin1Char(alphabet[QRandomGenerator::system()->bounded(alphabetSize)]));
    return text;
}
} // namespace

QString randomText(int length)
{
    static const char alphabet[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    return randomFrom(alphabet, int(sizeof(alphabet) - 1), length);
}

QString randomHex(int length)
{
    static const char alphabet[] = "0123456789abcdef";
    return randomFrom(alphabet, int(sizeof(alphabet) - 1), length);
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

QString resumeFileKeyOf(const HostOptions &options)
{
    const QString setting = options.settings.value(kResumeFileKey).toString();
    if (!setting.isEmpty())
        return setting;
    return qEnvironmentVariable(kResumeFileKeyVariable);
}

QString downloadDirOf(const HostOptions &options)
{
    if (options.downloadDir)
        return *options.downloadDir;
    // The library's own default, spelt out so the host can say where files go.
    return QDir::cleanPath(QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation)
                           + QStringLiteral("/zef/0"));
}

QString resumeDirOf(const HostOptions &options)
{
    return QDir(downloadDirOf(options)).filePath(QStringLiteral("config"));
}

bool initManager(NearFieldManager &manager, const HostOptions &options)
{
    QMap<QString, QVariant> settings = options.settings;
    const QString sessionId = settings.take(kSessionIdKey).toString();
    // From the environment, so that it stays off the command line and out of settings files.
    const QString resumeKey = resumeFileKeyOf(options);
    if (!resumeKey.isEmpty())
        settings.insert(kResumeFileKey, resumeKey);
    const QString downloadDir = downloadDirOf(options);
    if (!QDir().mkpath(downloadDir)) {
        printError(QStringLiteral("nearfield-host: cannot make the download directory %1").arg(printable(downloadDir)));
        return false;
    }
    manager.init(settings);
    if (!sessionId.isEmpty())
        manager.setZefInfo(sessionId, QString(), QString());
    manager.setDownloadPath(downloadDir);
    return true;
}

void stopManager(NearFieldManager &manager)
{
    manager.unInit();
    QCoreApplication::sendPostedEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

qint64 sendOneFile(NearFieldManager &manager, const Device &device, const QString &path, bool encrypt)
{
    FileData data;
    data.setFilePath(QFileInfo(path).absoluteFilePath());
    data.setIsSender(true);
    data.setEncrypt(encrypt);
    return manager.sendFile(data, {device});
}

FileData ownerData(const QString &ownerId)
{
    FileData data;
    data.setOwnerId(ownerId);
    return data;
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
                         const QString cause = socketCause(reply);
                         if (!cause.isEmpty())
                             printLine(prefix + cause);
                     });
    QObject::connect(&manager, &NearFieldManager::sendMessageStateChange, &manager, [prefix](const MessageReply &reply) {
        printLine(prefix + messageLine(reply));
        const QString cause = messageCause(reply);
        if (!cause.isEmpty())
            printLine(prefix + cause);
    });
    QObject::connect(&manager, &NearFieldManager::reciveMessageStateChange, &manager,
                     [prefix](const MessageReply &reply) { printLine(prefix + receivedLine(reply)); });
}

void connectThen(NearFieldManager &manager, const Device &device, int verifyType, int timeoutMs,
                 std::function<void()> then, std::function<void()> unreached)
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
