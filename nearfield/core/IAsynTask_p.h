#pragma once

#include <atomic>

namespace Nearfield {

// Base of the file jobs that run on a worker thread. The owner asks a job to give up from the
// main thread while the worker reads the flag, hence atomic.
class IAsynTask
{
public:
    IAsynTask() = default;
    virtual ~IAsynTask() = default;

    IAsynTask(const IAsynTask &) = delete;
    IAsynTask &operator=(const IAsynTask &) = delete;

    virtual void run() = 0;

    bool isCancel() const { return cancelFlag.load(); }
    void setCancel(bool cancel) { cancelFlag.store(cancel); }

private:
    std::atomic_bool cancelFlag{false};
};

} // namespace Nearfield
