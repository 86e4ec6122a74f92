#pragma once

#include "HostArguments.h"
#include "HostOutput.h"

#include <nearfield/core/NearFieldManager>

#include <QString>
#include <QTextStream>

#include <functional>

// What every command of the example host shares: its output streams, the settings it reads
// before init, and the steps from init to a reached peer.

extern const QString kSessionIdKey;
extern const QString kLocalTokenKey;
extern const QString kLocalSecretKey;
extern const QString kResumeFileKey;
extern const char kResumeFileKeyVariable[];

void printLine(const QString &line);
void printError(const QString &line);

// length characters of letters and digits, or of hexadecimal digits, from the system's random
// source: fit for tokens and keys.
QString randomText(int length);
QString randomHex(int length);

bool hasLocalToken(const QMap<QString, QVariant> &settings);
bool hasSession(const QMap<QString, QVariant> &settings);
int verifyTypeFor(const HostOptions &options);
// What stops the peer from admitting this host; empty when the verify type's settings are there.
QString admissionProblem(const HostOptions &options);
// The resume-file key from the settings or the environment (a setting wins); empty when none.
QString resumeFileKeyOf(const HostOptions &options);
// Where received files go: --download-dir, or the library's default for a host without a user.
QString downloadDirOf(const HostOptions &options);
QString resumeDirOf(const HostOptions &options);

// init with the settings, the session, the resume-file key and the download directory.
bool initManager(Nearfield::NearFieldManager &manager, const HostOptions &options);
// unInit, then what the stop posted, so nothing is left for the application's teardown.
void stopManager(Nearfield::NearFieldManager &manager);

// Sends one file to device; the id, 0 when the manager refused.
qint64 sendOneFile(Nearfield::NearFieldManager &manager, const Nearfield::Device &device, const QString &path,
                   bool encrypt);
Nearfield::FileData ownerData(const QString &ownerId);

// Prints connection states (each change once), message results and received messages.
void printReplies(Nearfield::NearFieldManager &manager, const QString &prefix);

// Connects and calls then() once the peer answered the ping; otherwise says so and calls
// unreached, by default ending the run with 1.
void connectThen(Nearfield::NearFieldManager &manager, const Nearfield::Device &device, int verifyType, int timeoutMs,
                 std::function<void()> then, std::function<void()> unreached = nullptr);
