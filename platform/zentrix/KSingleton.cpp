#include "platform/zentrix/KSingleton.h"

#include <QMap>

#include <mutex>

namespace zentrix {

namespace {
struct Entry
{
    KSingleton *object = nullptr;
    KSingleton::Release release;
};

struct Registry
{
    std::mutex mutex;
    QMap<QString, Entry> entries;

    ~Registry()
    {
        for (auto it = entries.begin(); it != entries.end(); ++it) {
            if (it->release)
                it->release(it->object);
        }
    }
};

Registry &registry()
{
    static Registry instance;
    return instance;
}
} // namespace

KSingleton::KSingleton() = default;
KSingleton::~KSingleton() = default;

KSingleton *KSingleton::getSingleton(const QString &name)
{
    Registry &r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    const auto it = r.entries.constFind(name);
    return it == r.entries.constEnd() ? nullptr : it->object;
}

void KSingleton::registerSingleton(const QString &name, const Creator &creator, const Release &release)
{
    if (!creator)
        return;
    Registry &r = registry();
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        if (r.entries.contains(name))
            return;
    }
    // Created outside the lock: a creator may itself ask for other singletons.
    KSingleton *created = creator();
    if (!created)
        return;
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        if (!r.entries.contains(name)) {
            Entry entry;
            entry.object = created;
            entry.release = release;
            r.entries.insert(name, entry);
            return;
        }
    }
    // Another thread registered the name first; its object stays the only one.
    delete created;
}

} // namespace zentrix
