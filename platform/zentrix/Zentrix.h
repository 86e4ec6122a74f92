#pragma once

namespace zentrix {

// Start and stop of the host's module library around a manager's life. Counted, so that
// several managers in one process nest.
class Zentrix
{
public:
    static void init();
    static void deinit();
    static int initCount();
};

} // namespace zentrix
