#pragma once

#include <QMap>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QVariant>

// One device as a process of the example host (nearfield-host). Settings travel on standard
// input, never on the command line; the home and config folders point at the test's own
// folder, so nothing of this machine's configuration is read or written. Output is collected
// while the caller's event loop runs (QTest::qWaitFor), so the test's own servers keep
// answering meanwhile.
class HostProcess
{
public:
    // prefix: what runs the host, e.g. {"nsenter", "-t", pid, "-n", "--"} or empty.
    HostProcess(const QStringList &prefix, const QStringList &arguments, const QMap<QString, QVariant> &settings,
                const QString &homeDir);
    ~HostProcess();
    HostProcess(const HostProcess &) = delete;
    HostProcess &operator=(const HostProcess &) = delete;

    // The example host's path, or empty when the build has none.
    static QString executable();
    // Why hosts cannot run in namespaces of the test's own here, or empty when they can.
    static QString unavailableReason();
    // Runs program instead of the example host (a helper of the test's own); call before start.
    void setProgram(const QString &program) { m_program = program; }

    // The library's log is on by default, so a failure report shows it; off, the host prints
    // only its own lines, as a user sees it. Call before start.
    void setLibraryLog(bool on);
    // An environment variable of the host's; call before start.
    void setEnvironment(const QString &name, const QString &value);
    bool start(int timeoutMs = 10000);
    // One line on standard input, after the settings (listen reads commands there).
    void writeLine(const QString &line);
    // Ends the host's standard input.
    void closeInput() { m_process.closeWriteChannel(); }
    bool isRunning() const { return m_process.state() != QProcess::NotRunning; }
    // Waits for a line of standard output that starts with prefix; gives the whole line.
    bool waitForLine(const QString &prefix, QString *line, int timeoutMs);
    bool waitForExit(int timeoutMs);
    // Starts the host and waits for the line starting with ready (e.g. "listening "); false
    // when it did not start or ended first.
    bool startUntil(const QString &ready, int timeoutMs, QString *line = nullptr);
    // Starts a listener and gives the port of its "listening PORT" line, empty when none came.
    QString startListening(int timeoutMs);
    // SIGTERM: the host ends its event loop and uninitialises. SIGKILL: it ends at once.
    void terminate() { m_process.terminate(); }
    void kill() { m_process.kill(); }
    int exitCode() const { return m_process.exitCode(); }

    QStringList lines() const { return m_lines; }
    // Counts the lines of the whole log that hold needle (the kept log is only its end);
    // call before start.
    void countLogLines(const QString &needle) { m_logCounts.insert(needle, 0); }
    int loggedCount(const QString &needle) const { return m_logCounts.value(needle); }
    // Standard error, at most the last lines the report keeps.
    QStringList errorLines() const { return m_logTail; }
    QStringList linesStartingWith(const QString &prefix) const;
    // The output and the end of the log, for a failure message.
    QString report() const;

private:
    void readOutput();
    void readLog();

    QProcess m_process;
    QStringList m_prefix;
    QStringList m_arguments;
    QString m_program;
    QMap<QString, QVariant> m_settings;
    QByteArray m_partial;
    QStringList m_lines;
    QStringList m_logTail;
    QMap<QString, int> m_logCounts;
};
