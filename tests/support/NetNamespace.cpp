#include "NetNamespace.h"

#include "HostProcess.h"

#include <QStandardPaths>
#include <QtTest>

#include <unistd.h>

namespace {

// Longer than any test that uses it; the holder is ended before this in the normal course.
const QString kHolderSeconds = QStringLiteral("300");
constexpr int kCommandTimeoutMs = 10000;

QByteArray namespaceOf(const QByteArray &procPath)
{
    char target[128] = {};
    const ssize_t length = ::readlink(procPath.constData(), target, sizeof(target) - 1);
    return length > 0 ? QByteArray(target, int(length)) : QByteArray();
}

} // namespace

NetNamespace::~NetNamespace()
{
    if (m_holder.state() == QProcess::NotRunning)
        return;
    m_holder.kill();
    m_holder.waitForFinished(5000);
}

QString NetNamespace::unavailableReason()
{
    if (::geteuid() != 0)
        return QStringLiteral("needs root to make network namespaces");
    for (const char *tool : {"ip", "unshare", "nsenter", "sleep"}) {
        const QString name = QString::fromLatin1(tool);
        if (QStandardPaths::findExecutable(name).isEmpty()
            && QStandardPaths::findExecutable(name, {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")}).isEmpty())
            return QStringLiteral("needs %1").arg(name);
    }
    return QString();
}

bool NetNamespace::create(QString *error)
{
    m_holder.setProcessChannelMode(QProcess::MergedChannels);
    m_holder.start(QStringLiteral("unshare"), {QStringLiteral("-n"), QStringLiteral("sleep"), kHolderSeconds});
    if (!m_holder.waitForStarted(kCommandTimeoutMs)) {
        *error = m_holder.errorString();
        return false;
    }
    // unshare leaves our namespace before it becomes sleep; wait until it has.
    const QByteArray own = namespaceOf("/proc/self/ns/net");
    const QByteArray holder = QByteArray("/proc/") + holderPid().toLatin1() + "/ns/net";
    const bool separate = QTest::qWaitFor(
        [&] {
            const QByteArray current = namespaceOf(holder);
            return m_holder.state() != QProcess::Running || (!current.isEmpty() && current != own);
        },
        kCommandTimeoutMs);
    if (!separate || m_holder.state() != QProcess::Running) {
        *error = QStringLiteral("unshare -n failed: %1").arg(QString::fromLocal8Bit(m_holder.readAll()));
        return false;
    }
    return true;
}

QStringList NetNamespace::enterPrefix() const
{
    return {QStringLiteral("nsenter"), QStringLiteral("-t"), holderPid(), QStringLiteral("-n"), QStringLiteral("--")};
}

bool NetNamespace::run(const QStringList &command, QString *error) const
{
    QStringList arguments = enterPrefix();
    arguments << command;
    const QString program = arguments.takeFirst();
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    if (!process.waitForFinished(kCommandTimeoutMs) || process.exitStatus() != QProcess::NormalExit
        || process.exitCode() != 0) {
        *error = QStringLiteral("%1: %2 %3")
                     .arg(command.join(QLatin1Char(' ')), QString::fromLocal8Bit(process.readAll()),
                          process.errorString());
        return false;
    }
    return true;
}

bool NetNamespace::join(NetNamespace &a, const QString &addressA, NetNamespace &b, const QString &addressB,
                        QString *error, const QString &prefix)
{
    // Interface names are the namespaces' own, so fixed names cannot clash with anyone's.
    const QString endA = prefix + QLatin1Char('0');
    const QString endB = prefix + QLatin1Char('1');
    const QString ip = QStringLiteral("ip");
    return a.run({ip, "link", "add", endA, "type", "veth", "peer", "name", endB}, error)
           && a.run({ip, "link", "set", endB, "netns", b.holderPid()}, error)
           && a.run({ip, "addr", "add", addressA + "/24", "dev", endA}, error)
           && b.run({ip, "addr", "add", addressB + "/24", "dev", endB}, error)
           && a.run({ip, "link", "set", "lo", "up"}, error) && b.run({ip, "link", "set", "lo", "up"}, error)
           && a.run({ip, "link", "set", endA, "up"}, error) && b.run({ip, "link", "set", endB, "up"}, error);
}

QString NetNamespacePair::setUp(const QString &addressFirst, const QString &addressSecond, QString *error)
{
    const QString reason = HostProcess::unavailableReason();
    if (!reason.isEmpty())
        return reason;
    if (!first.create(error) || !second.create(error))
        return QStringLiteral("cannot make network namespaces here: %1").arg(*error);
    error->clear();
    NetNamespace::join(first, addressFirst, second, addressSecond, error);
    return QString();
}
