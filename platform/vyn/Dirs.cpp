#include "platform/vyn/Dirs.h"

#include <QDir>
#include <QStandardPaths>

namespace vyn {
namespace dirs {

QString documents(bool create)
{
    const QString path = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (create && !path.isEmpty())
        QDir().mkpath(path);
    return path;
}

} // namespace dirs
} // namespace vyn
