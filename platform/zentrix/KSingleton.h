#pragma once

#include <QObject>
#include <QString>

#include <functional>

namespace zentrix {

// Process-wide registry of named singletons: one object per name for the life of the
// process. Objects are released only when the registry itself goes at process exit.
class KSingleton : public QObject
{
    Q_OBJECT
public:
    using Creator = std::function<KSingleton *()>;
    using Release = std::function<void(KSingleton *)>;

    ~KSingleton() override;

    static KSingleton *getSingleton(const QString &name);
    // Registers only when the name is still free; the first object registered for a name
    // stays, a second one made concurrently is deleted.
    static void registerSingleton(const QString &name, const Creator &creator, const Release &release);

protected:
    KSingleton();
};

} // namespace zentrix
