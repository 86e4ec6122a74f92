#include "HostArguments.h"

#include <algorithm>

namespace {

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
