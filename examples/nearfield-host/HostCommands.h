#pragma once

#include "HostArguments.h"

// One entry point per command of the example host; each returns the exit status.

int runDemo(const HostOptions &options);
int runListen(const HostOptions &options);
int runConnect(const HostOptions &options, const Nearfield::Device &device, const QString &text, bool sendMessage);
int runSendFile(const HostOptions &options);
int runRecover(const HostOptions &options);
int runDiscover(const HostOptions &options);
int runMakeSettings(const HostOptions &options);
