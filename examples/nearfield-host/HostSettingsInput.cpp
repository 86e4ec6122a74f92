#include "HostSettingsInput.h"
#include "StdinReader.h"

#include <QFileInfo>
#include <QSettings>

namespace {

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
        if (!insertSettingPair(line, settings, problem)) {
            *problem = QStringLiteral("line %1 of standard input: expected KEY=VALUE").arg(number);
            return false;
        }
    }
    return true;
}

} // namespace

bool insertSettingPair(const QString &pair, QMap<QString, QVariant> *settings, QString *problem)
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
