// make-settings: fresh admission and resume-file secrets in the settings-file format.

#include "HostCommands.h"
#include "HostCommon.h"

int runMakeSettings(const HostOptions &)
{
    // Standard output only: this command's job is to hand the secrets over, once.
    out() << "; nearfield settings: give every device of this deployment the same file (--settings FILE)\n"
          << "; and keep it private (chmod 600): whoever holds it is admitted and reads the messages.\n"
          << kLocalTokenKey << '=' << randomText(16) << '\n'
          << kLocalSecretKey << '=' << randomText(32) << '\n'
          << kResumeFileKey << '=' << randomHex(32) << '\n'
          << Qt::flush;
    return HostExitOk;
}
