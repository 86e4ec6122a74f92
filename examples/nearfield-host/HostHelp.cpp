// The help text, made from the same rows as the parser.

#include "HostArguments.h"

#include <QTextStream>

QString hostHelpText(const std::vector<HostCommand> &commands, const std::vector<HostOption> &options)
{
    QString text;
    QTextStream help(&text);
    help << "Usage: nearfield-host [COMMAND] [OPTIONS]\n"
            "Try the Nearfield library from the command line. Without a command it runs demo.\n\n"
            "Commands:\n";
    for (const HostCommand &command : commands) {
        help << "  " << command.synopsis << "\n      " << command.summary << "\n";
        if (!command.needs.isEmpty())
            help << "      Settings: " << command.needs << "\n";
        QStringList own;
        for (const HostOption &option : options) {
            if (option.commands.contains(command.name))
                own.append(QStringLiteral("--") + option.name);
        }
        if (!own.isEmpty())
            help << "      Options: " << own.join(QStringLiteral(", ")) << "\n";
    }
    help << "\nOptions:\n";
    for (const HostOption &option : options) {
        QString left = QStringLiteral("--") + option.name;
        if (!option.valueName.isEmpty())
            left += QLatin1Char(' ') + option.valueName;
        help << "  " << left.leftJustified(22) << option.help;
        help << (option.commands.isEmpty() ? QStringLiteral(" [every command]")
                                           : QStringLiteral(" [%1]").arg(option.commands.join(QStringLiteral(", "))))
             << "\n";
    }
    help << "  " << QStringLiteral("--version").leftJustified(22) << "Print the host's and the library's version.\n"
         << "  " << QStringLiteral("-h, --help").leftJustified(22) << "Print this help.\n";
    help << "\nSettings are KEY=VALUE: LocalAuthToken (16 characters) and LocalAuthSecretKey (32) admit peers\n"
            "sharing them (verify type 3); SessionId with the TokenService* settings admits through the token\n"
            "service (verify type 1). ResumeFileKey (32 hexadecimal characters, or the environment's\n"
            "NEARFIELD_RESUME_FILE_KEY) keeps resume files, so transfers can be recovered. The README lists\n"
            "every key; \"nearfield-host make-settings > nearfield.ini\" makes the token and keys.\n"
            "\nDiscovery (listen --announce, discover) probes every host of this machine's /24 networks and\n"
            "multicasts: run it only inside a network namespace or on a network you own.\n"
            "\nExit status: 0 done; 1 the run failed (no answer, refused, timed out, nothing discovered); 2 bad\n"
            "command, option or value, or a local path or setting that cannot work (nothing was started).\n";
    help.flush();
    return text;
}
