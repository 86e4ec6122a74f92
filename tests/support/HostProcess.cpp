#include "HostProcess.h"

#include "NetNamespace.h"

#include <QProcessEnvironment>
#include <QtTest>

namespace {
// Enough of the log to see why a device failed, without holding all of it.
constexpr int kLogTailLines = 80;
} // namespace

HostProcess::HostProcess(const QStringList &prefix, const QStringList &arguments,
                         const QMap<QString, QVariant> &settings, const QString &homeDir)
    : m_prefix(prefix)
    , m_arguments(arguments)
    , m_settings(settings)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), homeDir);
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), homeDir + QStringLiteral("/config"));
    environment.insert(QStringLiteral("XDG_DATA_HOME"), homeDir + QStringLiteral("/data"));
    m_process.setProcessEnvironment(environment);
    setLibraryLog(true);
    QObject::connect(&m_process, &QProcess::readyReadStandardOutput, &m_process, [this] { readOutput(); });
    QObject::connect(&m_process, &QProcess::readyReadStandardError, &m_process, [this] { readLog(); });
}

HostProcess::~HostProcess()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    m_process.terminate();
    if (!m_process.waitForFinished(5000)) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
}

QString HostProcess::executable()
{
#ifdef NEARFIELD_HOST_EXECUTABLE
    return QStringLiteral(NEARFIELD_HOST_EXECUTABLE);
#else
    return QString();
#endif
}

QString HostProcess::unavailableReason()
{
    if (executable().isEmpty())
        return QStringLiteral("built without the example host");
    return NetNamespace::unavailableReason();
}

void HostProcess::setLibraryLog(bool on)
{
    QProcessEnvironment environment = m_process.processEnvironment();
    if (on)
        environment.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("meridel_*.info=true"));
    else
        environment.remove(QStringLiteral("QT_LOGGING_RULES"));
    m_process.setProcessEnvironment(environment);
}

void HostProcess::setEnvironment(const QString &name, const QString &value)
{
    QProcessEnvironment environment = m_process.processEnvironment();
    environment.insert(name, value);
    m_process.setProcessEnvironment(environment);
}

void HostProcess::writeLine(const QString &line)
{
    m_process.write(line.toUtf8() + '\n');
}

bool HostProcess::start(int timeoutMs)
{
    QStringList command = m_prefix;
    command << (m_program.isEmpty() ? executable() : m_program) << m_arguments;
    const QString program = command.takeFirst();
    m_process.start(program, command);
    if (!m_process.waitForStarted(timeoutMs))
        return false;
    for (auto it = m_settings.constBegin(); it != m_settings.constEnd(); ++it)
        m_process.write(QStringLiteral("%1=%2\n").arg(it.key(), it.value().toString()).toUtf8());
    m_process.write("\n");
    return true;
}

void HostProcess::readOutput()
{
    m_partial += m_process.readAllStandardOutput();
    int end = 0;
    while ((end = m_partial.indexOf('\n')) >= 0) {
        m_lines.append(QString::fromUtf8(m_partial.left(end)).trimmed());
        m_partial.remove(0, end + 1);
    }
}

void HostProcess::readLog()
{
    const QStringList lines = QString::fromUtf8(m_process.readAllStandardError()).split(QLatin1Char('\n'));
    for (const QString &line : lines) {
        if (line.isEmpty())
            continue;
        for (auto it = m_logCounts.begin(); it != m_logCounts.end(); ++it)
            it.value() += line.contains(it.key()) ? 1 : 0;
        m_logTail.append(line);
        if (m_logTail.size() > kLogTailLines)
            m_logTail.removeFirst();
    }
}

bool HostProcess::waitForLine(const QString &prefix, QString *line, int timeoutMs)
{
    int searched = 0;
    bool found = false;
    (void)QTest::qWaitFor(
        [&] {
            readOutput();
            for (; searched < m_lines.size() && !found; ++searched) {
                if (m_lines.at(searched).startsWith(prefix)) {
                    found = true;
                    if (line)
                        *line = m_lines.at(searched);
                }
            }
            // A device that ended will print nothing more.
            return found || m_process.state() == QProcess::NotRunning;
        },
        timeoutMs);
    return found;
}

bool HostProcess::startUntil(const QString &ready, int timeoutMs, QString *line)
{
    return start() && waitForLine(ready, line, timeoutMs);
}

QString HostProcess::startListening(int timeoutMs)
{
    const QString prefix = QStringLiteral("listening ");
    QString line;
    return startUntil(prefix, timeoutMs, &line) ? line.mid(prefix.size()) : QString();
}

bool HostProcess::waitForExit(int timeoutMs)
{
    const bool ended = QTest::qWaitFor([&] { return m_process.state() == QProcess::NotRunning; }, timeoutMs);
    readOutput();
    readLog();
    return ended && m_process.exitStatus() == QProcess::NormalExit;
}

QStringList HostProcess::linesStartingWith(const QString &prefix) const
{
    QStringList found;
    for (const QString &line : m_lines) {
        if (line.startsWith(prefix))
            found.append(line);
    }
    return found;
}

QString HostProcess::report() const
{
    return QStringLiteral("%1 %2\n-- output:\n%3\n-- log (end):\n%4")
        .arg(m_prefix.join(QLatin1Char(' ')), m_arguments.join(QLatin1Char(' ')),
             m_lines.join(QLatin1Char('\n')), m_logTail.join(QLatin1Char('\n')));
}
