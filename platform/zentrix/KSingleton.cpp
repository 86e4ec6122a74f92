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
    Registry &r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (r.entries.contains(name) || !creator)
        return;
    Entry entry;
    entry.object = creator();
    entry.release = release;
    r.entries.insert(name, entry);
}

} // namespace zentrix
