#pragma once

#include <QString>

namespace zentrix {

// The network plug-in is compiled into this library; "loading" it resolves the built-in
// module by name. No library is ever loaded by bare name from a search path.
class KLibrary
{
public:
    static bool load(const QString &name);
};

} // namespace zentrix
