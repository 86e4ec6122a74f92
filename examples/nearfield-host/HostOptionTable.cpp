#include "HostOptionTable.h"
#include "HostSettingsInput.h"
#include "HostValues.h"

#include <QFileInfo>

namespace {

// Long enough for a slow token service, short enough that a typo does not hang the host.
constexpr int kMaxTimeoutMs = 600000;
constexpr int kMaxIntervalMs = 3600000;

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

} // namespace

std::vector<HostOption> hostOptions()
{
    return {
        {QStringLiteral("setting"), QStringLiteral("KEY=VALUE"),
         QStringLiteral("A setting for init (repeatable; a later one wins)."),
         {},
         [](const QString &value, HostOptions *options, QString *problem) {
             return insertSettingPair(value, &options->settings, problem);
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
