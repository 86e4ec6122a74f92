/*
 * Checks files, directories and settings on this machine and puts the first fault found into
 * words. The functions share no state: each returns true and leaves problem alone, or returns
 * false with problem set. Paths and setting names pass through printable first, as they may hold
 * control characters.
 */
#include "LocalChecks.h"

#include "HostCommon.h"
#include "HostOutput.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryFile>


bool checkSourceFile(const QString &path, QString *problem)
{
    const QFileInfo info(path);
    const QString shown = printable(path);
    if (!info.exists()) {
        *problem = QStringLiteral("%1: no such file").arg(shown);
        return false;
    }
    // Asked before isFile, which is false for a directory as well, so that a directory gets its
    // own message.
    if (info.isDir()) {
        *problem = QStringLiteral("%1 is a directory; only files are sent").arg(shown);
        return false;
    }
    if (!info.isFile()) {
        *problem = QStringLiteral("%1 is not a regular file").arg(shown);
        return false;
    }
    // Opening the file is the real test of read access. It comes after isFile because opening a
    // FIFO for reading can block until a writer appears.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *problem = QStringLiteral("%1 cannot be read: %2").arg(shown, file.errorString());
        return false;
    }
    return true;
}

bool checkDownloadDir(const QString &dir, QString *problem)
{
    // The library makes it anyway; made here, a file written into it proves it takes downloads
    // (permission bits alone say nothing to a privileged user or of a read-only mount).
    const QString shown = printable(dir);
    const QFileInfo info(dir);
    if (info.exists() && !info.isDir()) {
        *problem = QStringLiteral("download directory %1 is not a directory").arg(shown);
        return false;
    }
    // Makes missing parents too and succeeds when the directory is already there. A directory made
    // here stays, even if a later check fails.
    if (!QDir().mkpath(dir)) {
        *problem = QStringLiteral("download directory %1 cannot be made").arg(shown);
        return false;
    }
    // The X's are replaced to give a name not yet in use, so no existing file is touched; the
    // probe file is removed when the object is destroyed.
    QTemporaryFile probe(QDir(dir).filePath(QStringLiteral(".nearfield-probe-XXXXXX")));
    if (!probe.open()) {
        *problem = QStringLiteral("download directory %1 is not writable: %2").arg(shown, probe.errorString());
        return false;
    }
    return true;
}

bool checkResumeFileKey(const HostOptions &options, QString *problem)
{
    // Decides only which source the message blames, the setting or the environment variable.
    const bool fromSetting = !options.settings.value(kResumeFileKey).toString().isEmpty();
    const QString key = resumeFileKeyOf(options);
    // No key at all is a valid choice: the host then works without resume files.
    if (key.isEmpty())
        return true;
    static const QRegularExpression hex(QStringLiteral("^[0-9A-Fa-f]{32}$"));
    // A key of 31 characters fails, and the message gives that length but not the key.
    if (hex.match(key).hasMatch())
        return true;
    *problem = QStringLiteral("%1 is not 32 hexadecimal characters (it has %2); without a valid key no resume files "
                              "are kept and nothing can be recovered")
                   .arg(fromSetting ? QStringLiteral("the setting ResumeFileKey")
                                    : QStringLiteral("the environment's %1").arg(QLatin1String(kResumeFileKeyVariable)))
                   .arg(key.size());
    return false;
}

bool checkSettingNames(const HostOptions &options, QString *problem)
{
    static const QStringList known{
        QStringLiteral("DataSendPerSecond"),        QStringLiteral("ProgressNotifyPrecision"),
        QStringLiteral("LocalAuthToken"),           QStringLiteral("LocalAuthSecretKey"),
        QStringLiteral("TokenServiceUrl"),          QStringLiteral("TokenServiceAccessId"),
        QStringLiteral("TokenServiceSigningKey"),   QStringLiteral("TokenServiceTestAccessId"),
        QStringLiteral("TokenServiceTestSigningKey"), QStringLiteral("DiscoverDataKey"),
        QStringLiteral("DiscoverDataIv"),           QStringLiteral("DeviceId"),
        QStringLiteral("ResumeFileKey"),            kSessionIdKey};
    // A key the library does not know is ignored by it: one that differs from a known key only
    // in its case is surely that key misspelt.
    for (auto it = options.settings.constBegin(); it != options.settings.constEnd(); ++it) {
        // "deviceid" is refused with DeviceId as the suggestion. An exact match passes, and so
        // does a name that resembles none of these.
        for (const QString &name : known) {
            if (it.key() != name && it.key().compare(name, Qt::CaseInsensitive) == 0) {
                *problem = QStringLiteral("unknown setting %1 (did you mean %2?)").arg(printable(it.key()), name);
                return false;
            }
        }
    }
    return true;
}
