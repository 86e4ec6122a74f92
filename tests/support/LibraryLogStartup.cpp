#include "LibraryLog.h"

#include <QCoreApplication>

// Linked into every test program (not through the support library, whose unreferenced objects
// the linker drops), so the library's lines are off before the first test function runs.
static void quietLibraryLog()
{
    LibraryLog::setOn(false);
}
Q_COREAPP_STARTUP_FUNCTION(quietLibraryLog)
