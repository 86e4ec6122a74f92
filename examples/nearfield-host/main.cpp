// nearfield-host: a small command-line host to try the library. `nearfield-host --help` lists
// the commands, their options and settings; HostOptionTable.cpp holds the option table, and each
// command has a file of its own (ListenCommand.cpp, TransferCommands.cpp ...).
//
// By default the host prints its own lines only, one per event, in the order they happen; the
// library's log joins them on standard error with --verbose or when QT_LOGGING_RULES is set.
//
// Discovery (listen --announce, discover) probes every host of this machine's /24 networks and
// multicasts: run it only inside a network namespace or on a network you own.

#include "HostArguments.h"
#include "HostOptionTable.h"
#include "HostValues.h"
#include "HostCommands.h"
#include "HostCommon.h"
#include "LocalChecks.h"

#include <nearfield/core/NearFieldManager>

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QSocketNotifier>

#include <csignal>
#include <unistd.h>

using namespace Nearfield;

namespace {

// The checks of this host's own side that every command runs before anything starts.
bool checkLocalSide(const HostOptions &options, bool downloads, QString *problem)
{
    if (!checkSettingNames(options, problem) || !checkResumeFileKey(options, problem))
        return false;
    return !downloads || checkDownloadDir(downloadDirOf(options), problem);
}

// The settings the peer needs to admit this host.
bool checkAdmission(const HostOptions &options, QString *problem)
{
    const QString missing = admissionProblem(options);
    if (missing.isEmpty())
        return true;
    *problem = QStringLiteral("%1, so the peer cannot admit this host").arg(missing);
    return false;
}

bool checkTarget(HostOptions *options, QString *problem)
{
    Device device;
    if (!parseHostPort(options->positionals.at(0), &device, problem)) {
        *problem = QStringLiteral("\"%1\": %2").arg(options->positionals.at(0), *problem);
        return false;
    }
    options->to = device;
    return true;
}

std::vector<HostCommand> hostCommands()
{
    return {
        {QStringLiteral("demo"), QStringLiteral("demo"),
         QStringLiteral("Two devices (this process and a child) connect over loopback with a token and key made for "
                        "the run, and send a message and a file of a few megabytes each way; the copies are checked byte "
                        "for byte."),
         QStringLiteral("none (it makes its own)"),
         {},
         {},
         nullptr,
         [](const HostOptions &options) { return runDemo(options); }},
        {QStringLiteral("listen"), QStringLiteral("listen [--port P] [--echo PREFIX] [--announce NAME [--type MASK]]"),
         QStringLiteral("Listen and print every connection state, received message and file report until "
                        "interrupted or told to quit. Standard input takes commands, one a line: send-file HOST:PORT "
                        "PATH, pause OWNER_ID, resume OWNER_ID, cancel OWNER_ID, recover HOST:PORT OWNER_ID, quit. "
                        "With --announce, announce the service NAME with the port and this machine's address."),
         QStringLiteral("LocalAuthToken and LocalAuthSecretKey, or SessionId and the TokenService* settings, to admit "
                        "peers; DiscoverDataKey and DiscoverDataIv to send data items"),
         {},
         {},
         [](HostOptions *options, QString *problem) {
             if (!checkLocalSide(*options, true, problem))
                 return false;
             if (options->announce)
                 return true;
             const std::pair<bool, const char *> announceOnly[] = {{bool(options->uuid), "--uuid"},
                                                                   {bool(options->data), "--data"},
                                                                   {bool(options->byeData), "--bye-data"},
                                                                   {bool(options->notifyIntervalMs), "--notify-interval"}};
             for (const auto &option : announceOnly) {
                 if (option.first) {
                     *problem = QStringLiteral("%1 needs --announce").arg(QLatin1String(option.second));
                     return false;
                 }
             }
             return true;
         },
         [](const HostOptions &options) { return runListen(options); }},
        {QStringLiteral("connect"), QStringLiteral("connect HOST:PORT"),
         QStringLiteral("Connect, wait for the pong (or the time-out) and print the states."),
         QStringLiteral("none"),
         {QStringLiteral("HOST:PORT")},
         {},
         [](HostOptions *options, QString *problem) {
             return checkLocalSide(*options, false, problem) && checkTarget(options, problem);
         },
         [](const HostOptions &options) { return runConnect(options, *options.to, QString(), false); }},
        {QStringLiteral("send-message"), QStringLiteral("send-message --to HOST:PORT TEXT [--wait-answer]"),
         QStringLiteral("Connect, send one message and print its results; exit 0 once it is acknowledged."),
         QStringLiteral("LocalAuthToken and LocalAuthSecretKey (verify type 3), or SessionId and the TokenService* "
                        "settings (verify type 1)"),
         {QStringLiteral("TEXT")},
         {QStringLiteral("to")},
         [](HostOptions *options, QString *problem) { return checkLocalSide(*options, false, problem); },
         [](const HostOptions &options) { return runConnect(options, *options.to, options.positionals.at(0), true); }},
        {QStringLiteral("send-file"), QStringLiteral("send-file --to HOST:PORT PATH..."),
         QStringLiteral("Connect, send the files and show their progress; print each file's owner id, then its "
                        "final status and result; exit 0 only when every file finished."),
         QStringLiteral("LocalAuthToken and LocalAuthSecretKey (verify type 3), or SessionId and the TokenService* "
                        "settings (verify type 1); ResumeFileKey to keep resume files"),
         {QStringLiteral("PATH...")},
         {QStringLiteral("to")},
         [](HostOptions *options, QString *problem) {
             if (!checkAdmission(*options, problem))
                 return false;
             for (const QString &path : options->positionals) {
                 if (!checkSourceFile(path, problem))
                     return false;
             }
             return checkLocalSide(*options, true, problem);
         },
         [](const HostOptions &options) { return runSendFile(options); }},
        {QStringLiteral("recover"), QStringLiteral("recover --to HOST:PORT OWNER_ID"),
         QStringLiteral("Connect and take up the transfer OWNER_ID again from the resume files under "
                        "--download-dir, as its sender or its receiver; show its progress and exit 0 once it "
                        "finished."),
         QStringLiteral("as send-file, and the ResumeFileKey the files were written with"),
         {QStringLiteral("OWNER_ID")},
         {QStringLiteral("to")},
         [](HostOptions *options, QString *problem) {
             return checkAdmission(*options, problem) && checkLocalSide(*options, true, problem);
         },
         [](const HostOptions &options) { return runRecover(options); }},
        {QStringLiteral("discover"), QStringLiteral("discover NAME [--type MASK] [--timeout MS]"),
         QStringLiteral("Search for the service NAME and print one line per service and change (its state in words, name, "
                        "uuid, address:port, method, data items) until the time-out (default 5000 ms); exit 1 when "
                        "nothing was found."),
         QStringLiteral("DiscoverDataKey and DiscoverDataIv to read data items"),
         {QStringLiteral("NAME")},
         {},
         [](HostOptions *options, QString *problem) { return checkLocalSide(*options, false, problem); },
         [](const HostOptions &options) { return runDiscover(options); }},
        {QStringLiteral("make-settings"), QStringLiteral("make-settings"),
         QStringLiteral("Print a fresh LocalAuthToken, LocalAuthSecretKey and ResumeFileKey in the settings-file format, "
                        "from the system's random source: \"nearfield-host make-settings > nearfield.ini\", then give "
                        "every device the same file with --settings nearfield.ini."),
         QStringLiteral("none"),
         {},
         {},
         nullptr,
         [](const HostOptions &options) { return runMakeSettings(options); }},
    };
}

QString versionText()
{
    NearFieldManager manager;
    return QStringLiteral("nearfield-host %1 (library version %2)")
        .arg(QStringLiteral(NEARFIELD_HOST_VERSION))
        .arg(manager.getVersion());
}

int s_signalPipe[2] = {-1, -1};

void onTerminate(int)
{
    const char byte = 1;
    if (::write(s_signalPipe[1], &byte, 1) < 0) {
    }
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("nearfield-host"));
    QCoreApplication::setApplicationVersion(QStringLiteral(NEARFIELD_HOST_VERSION));

    // The host's own lines tell the story; the library's log is for whoever asks for it.
    const bool rulesGiven = !qEnvironmentVariableIsEmpty("QT_LOGGING_RULES");
    if (!rulesGiven)
        QLoggingCategory::setFilterRules(QStringLiteral("meridel_nearfield.info=false\nmeridel_discover.info=false\n"
                                                        "meridel_other.info=false"));

    const std::vector<HostCommand> commands = hostCommands();
    const HostInvocation invocation = parseHostArguments(QCoreApplication::arguments().mid(1), commands, hostOptions(),
                                                         QStringLiteral("demo"), versionText);
    if (!invocation.command) {
        if (invocation.messageIsError)
            printError(invocation.message);
        else
            out() << invocation.message << (invocation.message.endsWith(QLatin1Char('\n')) ? "" : "\n") << Qt::flush;
        return invocation.exitCode;
    }

    if (invocation.options.verbose && !rulesGiven)
        QLoggingCategory::setFilterRules(QString());

    // Ctrl-C and termination end the event loop, so the manager is uninitialised cleanly.
    if (::pipe(s_signalPipe) == 0) {
        auto *notifier = new QSocketNotifier(s_signalPipe[0], QSocketNotifier::Read, &app);
        QObject::connect(notifier, &QSocketNotifier::activated, &app, [] { QCoreApplication::quit(); });
        std::signal(SIGINT, onTerminate);
        std::signal(SIGTERM, onTerminate);
    }
    return invocation.command->run(invocation.options);
}
