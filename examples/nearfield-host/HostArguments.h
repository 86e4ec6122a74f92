#pragma once

#include <nearfield/core/Device.h>

#include <QMap>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <functional>
#include <optional>
#include <vector>

// The example host's command line: every command and every option is one row of a table, so a
// new command or option is one entry, and the help text is made from the same rows.

// Exit statuses, as the help text lists them.
enum HostExit {
    HostExitOk = 0,
    HostExitFailed = 1, // the run did not reach its goal: no answer, refused, timed out
    HostExitUsage = 2,  // a bad command, option or value; nothing was started
};

// What the options said, each value checked.
struct HostOptions
{
    QMap<QString, QVariant> settings;
    quint16 port = 0;
    int timeoutMs = 5000;
    std::optional<int> verifyType;
    std::optional<Nearfield::Device> to;
    std::optional<QString> echo;
    bool waitAnswer = false;
    bool plain = false;
    bool verbose = false;
    // Where received files and the resume files (DIR/config) go; absolute.
    std::optional<QString> downloadDir;
    QStringList positionals;
    // Discovery: an announcement repeats every notifyIntervalMs and a search reports a service
    // gone after keepAliveMs of silence, so keep-alives come well within the time-out.
    std::optional<QString> announce;
    int discoverType = 9; // 1 SSDP, 8 the sweep of this machine's /24, 9 both
    std::optional<QString> uuid;
    std::optional<QString> data;
    std::optional<QString> byeData;
    std::optional<int> notifyIntervalMs; // default 2000
    int keepAliveMs = 10000;
    int searchIntervalMs = 0; // 0: search once
};

struct HostOption
{
    QString name;      // without the leading "--"
    QString valueName; // empty for a switch
    QString help;
    QStringList commands; // the commands it belongs to; empty: every command
    // Checks and stores one value; on failure says what is wrong with it (the caller names
    // the option and the value).
    std::function<bool(const QString &value, HostOptions *options, QString *problem)> apply;
};

struct HostCommand
{
    QString name;
    QString synopsis;       // the command with its arguments, as the help shows it
    QString summary;
    QString needs;          // the settings it needs, for the help text
    // Names of its positional arguments, all required; a last name ending in "..." takes one or
    // more.
    QStringList arguments;
    QStringList required;   // options it cannot run without
    // Checks the positional arguments into options; null when there is nothing to check.
    std::function<bool(HostOptions *options, QString *problem)> check;
    std::function<int(const HostOptions &options)> run;
};

// The parsed command line: the command to run, or the exit status and the line to print.
struct HostInvocation
{
    const HostCommand *command = nullptr;
    HostOptions options;
    int exitCode = HostExitOk;
    QString message; // one line: the help, the version, or the problem
    bool messageIsError = false;
};

// arguments without the program name. The first positional argument names the command
// (defaultCommand when there is none).
HostInvocation parseHostArguments(const QStringList &arguments, const std::vector<HostCommand> &commands,
                                  const std::vector<HostOption> &options, const QString &defaultCommand,
                                  const std::function<QString()> &versionText);

QString hostHelpText(const std::vector<HostCommand> &commands, const std::vector<HostOption> &options);
