#include "nearfield/transfer/DownloadNames.h"

#include <QDir>
#include <QFileInfo>

namespace Nearfield {

namespace {

const QString defaultFileName = QStringLiteral("download");
// A longer "suffix" is no extension worth keeping whole.
constexpr int maxKeptSuffixBytes = 64;

int utf8Bytes(const QString &text)
{
    return text.toUtf8().size();
}

// Drops characters from the end of base until base + tail fits, never splitting a pair.
QString fitName(QString base, const QString &tail)
{
    const int tailBytes = utf8Bytes(tail);
    while (!base.isEmpty() && utf8Bytes(base) + tailBytes > maxFileNameBytes) {
        base.chop(1);
        if (!base.isEmpty() && base.at(base.size() - 1).isHighSurrogate())
            base.chop(1);
    }
    return base + tail;
}

bool namesSomething(const QString &path)
{
    const QFileInfo info(path);
    return info.exists() || info.isSymLink();
}

} // namespace

QString sanitizeReceivedFileName(const QString &name)
{
    const int cut = qMax(name.lastIndexOf(QLatin1Char('/')), name.lastIndexOf(QLatin1Char('\\')));
    QString bare;
    for (const QChar c : name.mid(cut + 1)) {
        if (c.category() == QChar::Other_Control || c.unicode() < 0x20 || c.unicode() == 0x7f)
            continue;
        bare.append(c);
    }
    int dots = 0;
    while (dots < bare.size() && bare.at(dots) == QLatin1Char('.'))
        ++dots;
    bare.remove(0, dots);
    if (bare.trimmed().isEmpty())
        return defaultFileName;
    if (utf8Bytes(bare) <= maxFileNameBytes)
        return bare;
    const int dot = bare.lastIndexOf(QLatin1Char('.'));
    if (dot > 0 && utf8Bytes(bare.mid(dot)) <= maxKeptSuffixBytes)
        return fitName(bare.left(dot), bare.mid(dot));
    return fitName(bare, QString());
}

QString freeFilePath(const QString &directory, const QString &name)
{
    const QString dir = QDir::cleanPath(directory);
    const QString plain = fitName(name, QString());
    const QString candidate = QDir::toNativeSeparators(QStringLiteral("%1/%2").arg(dir, plain));
    if (!namesSomething(candidate))
        return candidate;
    const QFileInfo info(candidate);
    const QString base = info.completeBaseName();
    const QString suffix = info.suffix();
    for (int n = 1; n <= maxFreeNameNumber; ++n) {
        const QString numbered = fitName(base, QStringLiteral("(%1).%2").arg(n).arg(suffix));
        const QString path = QDir::toNativeSeparators(QStringLiteral("%1/%2").arg(dir, numbered));
        if (!namesSomething(path))
            return path;
    }
    return QString();
}

} // namespace Nearfield
