#include "HostArguments.h"
#include "StdinReader.h"

#include <QFileInfo>
#include <QHostAddress>
#include <QRegularExpression>
#include <QSettings>
#include <QTextStream>

#include <algorithm>
#include <cstdio>

namespace {

// Long enough for a slow token service, short enough that a typo does not hang the host.
constexpr int kMaxTimeoutMs = 600000;
constexpr int kMaxIntervalMs = 3600000;

// Digits only: toUInt would take "+5" and " 5", and "-1" must not become a random port.
bool parseNumber(const QString &text, qint64 min, qint64 max, qint64 *value)
{
    static const QRegularExpression digits(QStringLiteral("^[0-9]{1,9}$"));
    if (!digits.match(text).hasMatch())
        return false;
    const qint64 number = text.toLongLong();
    if (number < min || number > max)
        return false;
    *value = number;
    return true;
}

// A row's apply for an interval in milliseconds from min to kMaxIntervalMs.
std::function<bool(const QString &, HostOptions *, QString *)> intervalOption(int min, std::function<void(HostOptions *, int)> store)
{
    return [min, store](const QString &value, HostOptions *options, QString *problem) {
        qint64 interval = 0;
        if (!parseNumber(value, min, kMaxIntervalMs, &interval)) {
            *problem = QStringLiteral("not an interval in milliseconds (%1 to %2)").arg(min).arg(kMaxIntervalMs);
            return false;
        }
        store(options, int(interval));
        return true;
    };
}

// A row's apply that keeps any text.
std::function<bool(const QString &, HostOptions *, QString *)> textOption(std::optional<QString> HostOptions::*field)
{
    return [field](const QString &value, HostOptions *options, QString *) {
        options->*field = value;
        return true;
    };
}

bool insertPair(const QString &pair, QMap<QString, QVariant> *settings, QString *problem)
{
    const int equals = pair.indexOf(QLatin1Char('='));
    const QString key = equals > 0 ? pair.left(equals).trimmed() : QString();
    if (key.isEmpty()) {
        *problem = QStringLiteral("expected KEY=VALUE");
        return false;
    }
    settings->insert(key, pair.mid(equals + 1).trimmed());
    return true;
}

// KEY=VALUE lines up to an empty line or the end, so secrets stay off the command line; what
// follows the empty line is left for the commands that listen reads.
bool readSettingsFromStdin(QMap<QString, QVariant> *settings, QString *problem)
{
    QString line;
    int number = 0;
    while (StdinReader::instance().readLine(&line) && !line.isEmpty()) {
        ++number;
        // The comments of a settings file, so that one can be piped in as it is.
        if (line.startsWith(QLatin1Char(';')) || line.startsWith(QLatin1Char('#')))
            continue;
        if (!insertPair(line, settings, problem)) {
            *problem = QStringLiteral("line %1 of standard input: expected KEY=VALUE").arg(number);
            return false;
        }
    }
    return true;
}

bool readSettingsFile(const QString &path, QMap<QString, QVariant> *settings, QString *problem)
{
    if (path == QLatin1String("-"))
        return readSettingsFromStdin(settings, problem);
    const QFileInfo info(path);
    if (!info.isFile() || !info.isReadable()) {
        *problem = QStringLiteral("no readable file of that name");
        return false;
    }
    QSettings file(path, QSettings::IniFormat);
    if (file.status() != QSettings::NoError) {
        *problem = QStringLiteral("not an INI file");
        return false;
    }
    for (const QString &key : file.allKeys())
        settings->insert(key, file.value(key));
    return true;
}

const HostOption *findOption(const std::vector<HostOption> &options, const QString &name)
{
    for (const HostOption &option : options) {
        if (option.name == name)
            return &option;
    }
    return nullptr;
}

const HostCommand *findCommand(const std::vector<HostCommand> &commands, const QString &name)
{
    for (const HostCommand &command : commands) {
        if (command.name == name)
            return &command;
    }
    return nullptr;
}

HostInvocation usageError(const QString &line)
{
    HostInvocation invocation;
    invocation.exitCode = HostExitUsage;
    invocation.message = QStringLiteral("nearfield-host: %1 (see --help)").arg(line);
    invocation.messageIsError = true;
    return invocation;
}

QString quoted(const QString &text)
{
    return QLatin1Char('"') + text + QLatin1Char('"');
}

} // namespace

bool parseHostPort(const QString &text, Nearfield::Device *device, QString *problem)
{
    QString host;
    QString portText;
    if (text.startsWith(QLatin1Char('['))) {
        const int close = text.indexOf(QLatin1String("]:"));
        if (close < 0) {
            *problem = QStringLiteral("expected [IPv6]:PORT");
            return false;
        }
        host = text.mid(1, close - 1);
        portText = text.mid(close + 2);
        if (QHostAddress(host).protocol() != QAbstractSocket::IPv6Protocol) {
            *problem = QStringLiteral("not an IPv6 address in the brackets");
            return false;
        }
    } else {
        const int colon = text.lastIndexOf(QLatin1Char(':'));
        if (colon <= 0) {
            *problem = QStringLiteral("expected HOST:PORT");
            return false;
        }
        host = text.left(colon);
        portText = text.mid(colon + 1);
        if (host.contains(QLatin1Char(':'))) {
            *problem = QStringLiteral("write an IPv6 address in brackets, as [%1]:%2").arg(host, portText);
            return false;
        }
        if (QHostAddress(host).protocol() != QAbstractSocket::IPv4Protocol) {
            *problem = QStringLiteral("the host must be an IP address");
            return false;
        }
    }
    qint64 port = 0;
    if (!parseNumber(portText, 1, 65535, &port)) {
        *problem = QStringLiteral("the port must be a number from 1 to 65535");
        return false;
    }
    device->id = text;
    device->ip = QHostAddress(host).toString();
    device->ports = {quint16(port)};
    return true;
}

std::vector<HostOption> hostOptions()
{
    return {
        {QStringLiteral("setting"), QStringLiteral("KEY=VALUE"),
         QStringLiteral("A setting for init (repeatable; a later one wins)."),
         {},
         [](const QString &value, HostOptions *options, QString *problem) {
             return insertPair(value, &options->settings, problem);
         }},
        {QStringLiteral("settings"), QStringLiteral("FILE"),
         QStringLiteral("Settings from an INI file, or - for KEY=VALUE lines on standard input up to an empty line."),
         {},
         [](const QString &value, HostOptions *options, QString *problem) {
             return readSettingsFile(value, &options->settings, problem);
         }},
        {QStringLiteral("verbose"), QString(),
         QStringLiteral("Show the library's log on standard error as well (as QT_LOGGING_RULES does)."),
         {},
         [](const QString &, HostOptions *options, QString *) {
             options->verbose = true;
             return true;
         }},
        {QStringLiteral("download-dir"), QStringLiteral("DIR"),
         QStringLiteral("Where received files go, and the resume files in DIR/config (made when missing)."),
         {},
         [](const QString &value, HostOptions *options, QString *problem) {
             const QFileInfo info(value);
             if (value.isEmpty() || (info.exists() && !info.isDir())) {
                 *problem = QStringLiteral("not a directory");
                 return false;
             }
             options->downloadDir = info.absoluteFilePath();
             return true;
         }},
        {QStringLiteral("port"), QStringLiteral("P"), QStringLiteral("Port to listen on, 0 to 65535 (default 0: any free port)."),
         {QStringLiteral("listen")},
         [](const QString &value, HostOptions *options, QString *problem) {
             qint64 port = 0;
             if (!parseNumber(value, 0, 65535, &port)) {
                 *problem = QStringLiteral("not a port (0 to 65535)");
                 return false;
             }
             options->port = quint16(port);
             return true;
         }},
        {QStringLiteral("echo"), QStringLiteral("PREFIX"),
         QStringLiteral("Answer each received message with PREFIX and its text."),
         {QStringLiteral("listen")},
         textOption(&HostOptions::echo)},
        {QStringLiteral("announce"), QStringLiteral("NAME"),
         QStringLiteral("Announce the service NAME with the listening port and this machine's address."),
         {QStringLiteral("listen")},
         textOption(&HostOptions::announce)},
        {QStringLiteral("uuid"), QStringLiteral("UUID"), QStringLiteral("With --announce: the service's uuid."),
         {QStringLiteral("listen")},
         textOption(&HostOptions::uuid)},
        {QStringLiteral("data"), QStringLiteral("TEXT"), QStringLiteral("With --announce: data sent with the answers."),
         {QStringLiteral("listen")},
         textOption(&HostOptions::data)},
        {QStringLiteral("bye-data"), QStringLiteral("TEXT"), QStringLiteral("With --announce: data sent with the goodbye."),
         {QStringLiteral("listen")},
         textOption(&HostOptions::byeData)},
        {QStringLiteral("notify-interval"), QStringLiteral("MS"),
         QStringLiteral("With --announce: milliseconds between announcements (default 2000)."),
         {QStringLiteral("listen")},
         intervalOption(1, [](HostOptions *options, int ms) { options->notifyIntervalMs = ms; })},
        {QStringLiteral("type"), QStringLiteral("MASK"),
         QStringLiteral("Discovery methods: 1 SSDP, 8 the sweep of this machine's /24, 9 both (default 9)."),
         {QStringLiteral("listen"), QStringLiteral("discover")},
         [](const QString &value, HostOptions *options, QString *problem) {
             qint64 mask = 0;
             if (!parseNumber(value, 1, 255, &mask)) {
                 *problem = QStringLiteral("not a discovery mask (1 to 255)");
                 return false;
             }
             options->discoverType = int(mask);
             return true;
         }},
        {QStringLiteral("keep-alive"), QStringLiteral("MS"),
         QStringLiteral("Milliseconds of silence before a found service is gone (default 10000)."),
         {QStringLiteral("discover")},
         intervalOption(1, [](HostOptions *options, int ms) { options->keepAliveMs = ms; })},
        {QStringLiteral("search-interval"), QStringLiteral("MS"),
         QStringLiteral("Milliseconds between searches (default 0: search once)."),
         {QStringLiteral("discover")},
         intervalOption(0, [](HostOptions *options, int ms) { options->searchIntervalMs = ms; })},
        {QStringLiteral("to"), QStringLiteral("HOST:PORT"), QStringLiteral("The peer to send to ([IPv6]:PORT for IPv6)."),
         {QStringLiteral("send-message"), QStringLiteral("send-file"), QStringLiteral("recover")},
         [](const QString &value, HostOptions *options, QString *problem) {
             Nearfield::Device device;
             if (!parseHostPort(value, &device, problem))
                 return false;
             options->to = device;
             return true;
         }},
        {QStringLiteral("wait-answer"), QString(), QStringLiteral("Wait for the peer's answering message as well."),
         {QStringLiteral("send-message")},
         [](const QString &, HostOptions *options, QString *) {
             options->waitAnswer = true;
             return true;
         }},
        {QStringLiteral("timeout"), QStringLiteral("MS"),
         QStringLiteral("Connect time-out in milliseconds, 1 to %1 (default 5000); the whole run ends after four times "
                        "it (for send-file and recover: after four times it without a report). With discover: how long the "
                        "search runs.")
             .arg(kMaxTimeoutMs),
         {QStringLiteral("connect"), QStringLiteral("send-message"), QStringLiteral("send-file"), QStringLiteral("recover"),
          QStringLiteral("discover")},
         [](const QString &value, HostOptions *options, QString *problem) {
             qint64 timeout = 0;
             if (!parseNumber(value, 1, kMaxTimeoutMs, &timeout)) {
                 *problem = QStringLiteral("not a time-out in milliseconds (1 to %1)").arg(kMaxTimeoutMs);
                 return false;
             }
             options->timeoutMs = int(timeout);
             return true;
         }},
        {QStringLiteral("verify-type"), QStringLiteral("N"),
         QStringLiteral("How the peer admits this host: 1 token service, 3 local token (default: 3 when "
                        "LocalAuthToken and LocalAuthSecretKey are set, else 1)."),
         {QStringLiteral("connect"), QStringLiteral("send-message"), QStringLiteral("send-file"), QStringLiteral("recover")},
         [](const QString &value, HostOptions *options, QString *problem) {
             if (value != QLatin1String("1") && value != QLatin1String("3")) {
                 *problem = QStringLiteral("not a verify type (1 or 3)");
                 return false;
             }
             options->verifyType = value.toInt();
             return true;
         }},
        {QStringLiteral("plain"), QString(),
         QStringLiteral("Send messages and files without enciphering them (by default they are enciphered)."),
         {QStringLiteral("demo"), QStringLiteral("listen"), QStringLiteral("send-message"), QStringLiteral("send-file")},
         [](const QString &, HostOptions *options, QString *) {
             options->plain = true;
             return true;
         }},
    };
}

HostInvocation parseHostArguments(const QStringList &arguments, const std::vector<HostCommand> &commands,
                                  const std::vector<HostOption> &options, const QString &defaultCommand,
                                  const std::function<QString()> &versionText)
{
    HostInvocation invocation;
    QStringList positionals;
    // Options are applied once the command is known, so that each is checked against it.
    QList<QPair<const HostOption *, QString>> given;
    bool optionsEnded = false;
    for (int i = 0; i < arguments.size(); ++i) {
        const QString &argument = arguments.at(i);
        if (optionsEnded || !argument.startsWith(QLatin1Char('-')) || argument == QLatin1String("-")) {
            positionals.append(argument);
            continue;
        }
        if (argument == QLatin1String("--")) {
            optionsEnded = true;
            continue;
        }
        if (argument == QLatin1String("-h") || argument == QLatin1String("--help")) {
            invocation.message = hostHelpText(commands, options);
            return invocation;
        }
        if (argument == QLatin1String("--version")) {
            invocation.message = versionText();
            return invocation;
        }
        if (!argument.startsWith(QLatin1String("--")))
            return usageError(QStringLiteral("unknown option %1").arg(argument));
        QString name = argument.mid(2);
        QString value;
        bool hasValue = false;
        const int equals = name.indexOf(QLatin1Char('='));
        if (equals >= 0) {
            value = name.mid(equals + 1);
            name = name.left(equals);
            hasValue = true;
        }
        const HostOption *option = findOption(options, name);
        if (!option)
            return usageError(QStringLiteral("unknown option --%1").arg(name));
        if (option->valueName.isEmpty()) {
            if (hasValue)
                return usageError(QStringLiteral("--%1 takes no value").arg(name));
        } else if (!hasValue) {
            if (i + 1 >= arguments.size())
                return usageError(QStringLiteral("--%1 needs a value (%2)").arg(name, option->valueName));
            value = arguments.at(++i);
        }
        given.append({option, value});
    }

    const QString commandName = positionals.isEmpty() ? defaultCommand : positionals.takeFirst();
    const HostCommand *command = findCommand(commands, commandName);
    if (!command)
        return usageError(QStringLiteral("unknown command %1").arg(quoted(commandName)));
    for (const auto &item : given) {
        const HostOption *option = item.first;
        if (!option->commands.isEmpty() && !option->commands.contains(command->name)) {
            return usageError(QStringLiteral("--%1 does not apply to %2 (only to %3)")
                                  .arg(option->name, command->name, option->commands.join(QStringLiteral(", "))));
        }
        QString problem;
        if (!option->apply(item.second, &invocation.options, &problem)) {
            return usageError(QStringLiteral("--%1 %2: %3").arg(option->name, quoted(item.second), problem));
        }
    }
    for (const QString &required : command->required) {
        const bool present = std::any_of(given.begin(), given.end(),
                                         [&](const auto &item) { return item.first->name == required; });
        if (!present)
            return usageError(QStringLiteral("%1 needs --%2").arg(command->name, required));
    }
    if (positionals.size() < command->arguments.size())
        return usageError(QStringLiteral("%1 needs %2").arg(command->name, command->arguments.at(positionals.size())));
    const bool repeatsLast = !command->arguments.isEmpty() && command->arguments.last().endsWith(QLatin1String("..."));
    if (positionals.size() > command->arguments.size() && !repeatsLast)
        return usageError(QStringLiteral("%1: unexpected argument %2").arg(command->name, quoted(positionals.at(command->arguments.size()))));
    invocation.options.positionals = positionals;
    QString problem;
    if (command->check && !command->check(&invocation.options, &problem))
        return usageError(QStringLiteral("%1: %2").arg(command->name, problem));
    invocation.command = command;
    return invocation;
}
