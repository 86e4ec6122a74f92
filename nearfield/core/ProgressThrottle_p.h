#pragma once

#include "nearfield/core/NearFileInfo.h"

class QObject;

namespace Nearfield {

// Whether a progress state is to be reported now for the file, at the precision of the
// "ProgressNotifyPrecision" setting; when it is, the new percentage has been stored on the
// reporter's "PreTransmissionProgress" property. False for a file of length 0 or no reporter.
bool needNotifyProgress(const NearFileInfo &info, QObject *reporter);

// The same with the precision given, for callers and tests that hold it already.
bool needNotifyProgress(const NearFileInfo &info, QObject *reporter, int precision);

} // namespace Nearfield
