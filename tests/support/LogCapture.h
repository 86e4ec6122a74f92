#pragma once

#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <functional>
#include <mutex>

// Collects every log line while it exists (one at a time per process) and passes the lines on
// to the handler it replaced, so Qt Test's ignoreMessage still works. Worker threads log too:
// the lines are guarded, and read as a copy.
class LogCapture
{
public:
    // onLine, when given, sees each line as it is logged, on the thread that logs it.
    using LineObserver = std::function<void(const char *category, const QString &message)>;

    explicit LogCapture(LineObserver onLine = {})
    {
        {
            std::lock_guard<std::mutex> lock(s_mutex);
            s_observer = std::move(onLine);
        }
        s_previous = qInstallMessageHandler(&LogCapture::capture);
    }
    ~LogCapture()
    {
        qInstallMessageHandler(s_previous);
        std::lock_guard<std::mutex> lock(s_mutex);
        s_lines.clear();
        s_observer = nullptr;
    }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    void clear()
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        s_lines.clear();
    }
    QStringList lines() const
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        return s_lines;
    }
    bool contains(const QString &needle) const { return count(needle) > 0; }
    int count(const QString &needle) const
    {
        int found = 0;
        for (const QString &line : lines())
            found += line.contains(needle) ? 1 : 0;
        return found;
    }

private:
    static void capture(QtMsgType type, const QMessageLogContext &context, const QString &message)
    {
        {
            std::lock_guard<std::mutex> lock(s_mutex);
            s_lines.append(message);
            if (s_observer)
                s_observer(context.category, message);
        }
        if (s_previous)
            s_previous(type, context, message);
    }

    static inline std::mutex s_mutex;
    static inline QStringList s_lines;
    static inline LineObserver s_observer;
    static inline QtMessageHandler s_previous = nullptr;
};
