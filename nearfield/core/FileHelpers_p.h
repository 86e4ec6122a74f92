#pragma once

#include "nearfield/core/NearFileInfo.h"

#include <QFile>
#include <QIODevice>
#include <QString>

#include <memory>

namespace Nearfield {

// Same length, owner id and file id equal ignoring case, and the digests equal ignoring case
// unless the own digest is empty.
bool isSameFile(const NearFileInfo &own, const NearFileInfo &other);

// Opens path with mode; with makePath, first creates the missing directories above it.
// Empty when the file does not open.
std::shared_ptr<QFile> openFile(const QString &path, QIODevice::OpenMode mode, bool makePath);

} // namespace Nearfield
