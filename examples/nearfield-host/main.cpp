// nearfield-host: a small command-line host to try the library.
//   nearfield-host demo
// Settings: --setting KEY=VALUE (repeatable) or --settings FILE (INI).

#include <nearfield/core/NearFieldManager>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QSettings>
#include <QTextStream>

namespace {

QTextStream &out()
{
    static QTextStream stream(stdout);
    return stream;
}

QMap<QString, QVariant> readSettings(const QCommandLineParser &parser)
{
    QMap<QString, QVariant> settings;
    if (parser.isSet(QStringLiteral("settings"))) {
        QSettings file(parser.value(QStringLiteral("settings")), QSettings::IniFormat);
        for (const QString &key : file.allKeys())
            settings.insert(key, file.value(key));
    }
    for (const QString &pair : parser.values(QStringLiteral("setting"))) {
        const int equals = pair.indexOf(QLatin1Char('='));
        if (equals > 0)
            settings.insert(pair.left(equals), pair.mid(equals + 1));
    }
    return settings;
}

int runDemo(const QMap<QString, QVariant> &settings)
{
    Nearfield::NearFieldManager manager;
    out() << "version " << manager.getVersion() << Qt::endl;
    const bool inited = manager.init(settings);
    out() << "init " << (inited ? "ok" : "failed") << ", handler registry "
          << (manager.getHandlerManager() ? "ready" : "missing") << ", property version "
          << manager.property("version").toLongLong() << Qt::endl;
    manager.unInit();
    out() << "uninit done" << Qt::endl;
    return inited ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("nearfield-host"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Try the Nearfield library from the command line."));
    parser.addHelpOption();
    parser.addPositionalArgument(QStringLiteral("command"), QStringLiteral("demo"));
    parser.addOption({QStringLiteral("setting"), QStringLiteral("A setting for init."), QStringLiteral("KEY=VALUE")});
    parser.addOption({QStringLiteral("settings"), QStringLiteral("Read settings from an INI file."), QStringLiteral("FILE")});
    parser.process(app);

    const QStringList args = parser.positionalArguments();
    const QString command = args.value(0, QStringLiteral("demo"));
    const QMap<QString, QVariant> settings = readSettings(parser);
    if (command == QLatin1String("demo"))
        return runDemo(settings);

    QTextStream(stderr) << "unknown command: " << command << Qt::endl;
    parser.showHelp(2);
}
