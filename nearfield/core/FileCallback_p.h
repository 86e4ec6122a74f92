#pragma once

#include "nearfield/core/NearFileInfo.h"
#include "nearfield/core/NearfieldEnums.h"

#include <QMetaType>

#include <functional>

namespace Nearfield {

// Carried with a file block to be written; called on the main thread with the write's result
// and the download's record.
using FileCallback = std::function<void(TransferFileResult result, const NearFileInfo &fileInfo)>;

} // namespace Nearfield

Q_DECLARE_METATYPE(Nearfield::FileCallback)
